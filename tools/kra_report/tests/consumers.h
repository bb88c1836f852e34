// The real consumers of kra_report's CI outputs, run on files a test wrote:
// Perl's TAP::Parser and PyYAML for TAP, LAVA's own signal grammar.
#ifndef KRA_REPORT_TEST_CONSUMERS_H
#define KRA_REPORT_TEST_CONSUMERS_H

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace kra_report_test {

// The standard output and error of a shell command (fixed words only).
inline std::string command_output(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    *status = ::pclose(pipe);
    return out;
}

inline std::string quoted_args(const std::vector<std::string>& files) {
    std::string args;
    for (const std::string& f : files) {
        args += " '" + f + "'";
    }
    return args;
}

// One line per TAP file: {"planned", "tests", "parse_errors", "yaml": [block,
// ...]}, as Perl's TAP::Parser reads it (every scalar a string or null).
inline std::string tap_by_perl(const kra_test_support::ScratchDir& dir,
                               const std::vector<std::string>& files, int* status) {
    kra_test_support::write_file(dir.file("tap.pl"), R"pl(
use strict;
use warnings;
use TAP::Parser;
use JSON::PP;
my $json = JSON::PP->new->canonical->ascii->allow_nonref;
for my $file (@ARGV) {
    open(my $fh, '<:encoding(UTF-8)', $file) or die "$file: $!";
    my $text = do { local $/; <$fh> };
    my $parser = TAP::Parser->new({ tap => $text });
    my (@yaml, $tests);
    $tests = 0;
    while (my $result = $parser->next) {
        $tests++ if $result->is_test;
        push @yaml, $result->data if $result->is_yaml;
    }
    print $json->encode({ planned => 0 + (scalar($parser->tests_planned) // -1), tests => $tests,
                          parse_errors => [ $parser->parse_errors ], yaml => \@yaml }), "\n";
}
)pl");
    return command_output("/usr/bin/perl '" + dir.file("tap.pl") + "'" + quoted_args(files),
                          status);
}

// The same lines from PyYAML, each YAML block read whole with safe_load and
// its numbers written as the text they were.
inline std::string tap_by_pyyaml(const kra_test_support::ScratchDir& dir,
                                 const std::vector<std::string>& files, int* status) {
    kra_test_support::write_file(dir.file("tap.py"), R"py(
import json, re, sys, yaml
def texts(v):
    if isinstance(v, dict): return {k: texts(x) for k, x in v.items()}
    if isinstance(v, list): return [texts(x) for x in v]
    if v is None or isinstance(v, str): return v
    return str(v)
for name in sys.argv[1:]:
    lines = open(name, encoding="utf-8", newline="\n").read().split("\n")
    planned, tests, errors, blocks, block = -1, 0, [], [], None
    for line in lines:
        if block is not None:
            if line == "  ...":
                blocks.append(texts(yaml.safe_load("\n".join(block))))
                block = None
            else:
                block.append(line[2:])
        elif re.match(r"^1\.\.\d+$", line): planned = int(line[3:])
        elif re.match(r"^(not )?ok \d+", line): tests += 1
        elif line == "  ---": block = []
    print(json.dumps({"planned": planned, "tests": tests, "parse_errors": errors, "yaml": blocks},
                     sort_keys=True, ensure_ascii=True, separators=(",", ":")))
)py");
    return command_output("/usr/bin/python3 '" + dir.file("tap.py") + "'" + quoted_args(files),
                          status);
}

// Every LAVA signal in a console capture, found and read by lava-dispatcher's
// own pattern and parser: "ID RESULT" or "ID RESULT MEASUREMENT UNITS" per line.
inline std::string lava_signals(const kra_test_support::ScratchDir& dir, const std::string& file,
                                int* status) {
    kra_test_support::write_file(dir.file("lava.py"), R"py(
import re, sys
from lava_dispatcher.actions.test.shell import TestShellAction, handle_testcase
from lava_dispatcher.connection import SignalMatch
action = TestShellAction()
action._reset_patterns()
pattern = re.compile(action.patterns["signal"])
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
for match in pattern.finditer(text):
    name, params = match.groups()
    if name != "TESTCASE":
        print("signal", name)
        continue
    res = SignalMatch().match(handle_testcase(params.split()))
    extra = " %s %s" % (res["measurement"], res.get("units", "")) if "measurement" in res else ""
    print("%s %s%s" % (res["test_case_id"], res["result"], extra))
)py");
    return command_output("/usr/bin/python3 '" + dir.file("lava.py") + "' '" + file + "'", status);
}

}  // namespace kra_report_test

#endif  // KRA_REPORT_TEST_CONSUMERS_H
