// LAVA job logs as kra_report's input: the entry format LAVA writes, and
// kra_test's records read back from a server's log and from lava-run's.
#include <unistd.h>

#include <fstream>

#include "kra_report/lava_log.h"
#include "kra_report/reader.h"
#include "report_support.h"

namespace {

using kra_report::LavaLine;

// Expected classification of one line. text is checked only when kind is Target.
struct EntryCase {
    const char* name;
    const char* line;
    LavaLine kind;
    const char* text;  // for a target entry
};

// gtest prints a failing parameter by its name instead of by its bytes.
void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

// Target entries come with or without the server's "- " prefix. Other marks entries that are not
// target strings or are malformed. Plain marks anything that is not an entry, including keys out
// of the dt, lvl, msg order. YAML escapes decode to UTF-8, \/ to a slash and backslash-space to a
// space. A trailing \r\n inside msg, or a \r after the entry, is dropped.
const EntryCase kEntries[] = {
    {"ServerLogTarget",
     R"(- {"dt": "2026-12-17T22:01:02.345678", "lvl": "target", "msg": "hello"})", LavaLine::Target,
     "hello"},
    {"LavaRunTarget", R"({"dt": "2026-12-17T22:01:02.345678", "lvl": "target", "msg": "hello"})",
     LavaLine::Target, "hello"},
    {"EscapesAsPyyamlWritesThem",
     R"(- {"dt": "x", "lvl": "target", "msg": "a\"b\\c\td \xE9 \u2028\L\_\x01 \/\ "})",
     LavaLine::Target, "a\"b\\c\td \xC3\xA9 \xE2\x80\xA8\xE2\x80\xA8\xC2\xA0\x01 / "},
    {"FourByteCharacter", R"({"dt": "x", "lvl": "target", "msg": "\U0001F600"})", LavaLine::Target,
     "\xF0\x9F\x98\x80"},
    {"BoardLineEndDropped", R"({"dt": "x", "lvl": "target", "msg": "rec\r\n"})", LavaLine::Target,
     "rec"},
    {"CrlfAfterEntry", "{\"dt\": \"x\", \"lvl\": \"target\", \"msg\": \"rec\"}\r", LavaLine::Target,
     "rec"},
    {"FeedbackWithNamespace", R"({"dt": "x", "lvl": "feedback", "msg": "m", "ns": "common"})",
     LavaLine::Other, ""},
    {"DispatcherInfo", R"(- {"dt": "x", "lvl": "info", "msg": "start: 1 ssh-deploy"})",
     LavaLine::Other, ""},
    {"Results", R"(- {"dt": "x", "lvl": "results", "msg": {"case": "run", "result": "pass"}})",
     LavaLine::Other, ""},
    {"TargetNotAString", R"({"dt": "x", "lvl": "target", "msg": {"a": "b"}})", LavaLine::Other, ""},
    {"UnterminatedMessage", R"({"dt": "x", "lvl": "target", "msg": "cut)", LavaLine::Other, ""},
    {"UnknownEscape", R"({"dt": "x", "lvl": "target", "msg": "a\qb"})", LavaLine::Other, ""},
    {"SurrogateEscape", R"({"dt": "x", "lvl": "target", "msg": "\uD800"})", LavaLine::Other, ""},
    {"TextAfterMessage", R"({"dt": "x", "lvl": "target", "msg": "a"} junk)", LavaLine::Other, ""},
    {"ConsoleRecord", "2024-03-05 14:07:09:5 [Crit] <7>  Test Result Check PASS! (1/2)",
     LavaLine::Plain, ""},
    {"KeysInAnotherOrder", R"({"lvl": "target", "dt": "x", "msg": "a"})", LavaLine::Plain, ""},
    {"Empty", "", LavaLine::Plain, ""},
};

class LavaEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(LavaEntries, AreClassifiedAndDecoded) {
    const EntryCase& c = GetParam();
    // text starts non-empty, so a Target case must replace it, not append to it.
    std::string text = "left over";
    EXPECT_EQ(kra_report::unwrap_lava_line(c.line, text), c.kind);
    if (c.kind == LavaLine::Target) {
        EXPECT_EQ(text, c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LavaEntries, ::testing::ValuesIn(kEntries),
                         [](const auto& info) { return std::string(info.param.name); });

// One record line the way LAVA logs what the board printed (kra_test's
// records are ASCII: quotes and backslashes are all that need escaping).
std::string lava_entry(const std::string& line, bool server) {
    // Only quotes and backslashes are escaped, which suffices because the records are ASCII.
    std::string msg;
    for (const char c : line) {
        if (c == '"' || c == '\\') {
            msg += '\\';
        }
        msg += c;
    }
    return std::string(server ? "- " : "") +
           "{\"dt\": \"2026-12-17T22:01:02.345678\", \"lvl\": \"target\", " + "\"msg\": \"" + msg +
           "\"}\n";
}

struct LogFile {
    std::string path;
    explicit LogFile(const std::string& text) {
        // mkstemp replaces the X's in name with a unique suffix and opens the file. The destructor
        // unlinks it, so each log lives only as long as its LogFile.
        char name[] = "/tmp/kra-lava-log-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ~LogFile() { unlink(path.c_str()); }
};

// A job's log as the server keeps it (or as lava-run prints it): the
// dispatcher's entries around the board's lines, kra_test's records among them.
std::string job_log(const std::string& records, bool server) {
    // Dispatcher entries, the info entry before and the results entry after, surround the target
    // lines. The shell's command echo is also a target line, but it is not a kra_test record.
    std::string log =
        std::string(server ? "- " : "") +
        R"({"dt": "2026-12-17T22:01:00.000001", "lvl": "info", "msg": "start: 3.1 lava-test-shell"})"
        "\n";
    log += lava_entry("+ ./lava/kra-run.sh run", server);
    std::istringstream lines(records);
    std::string line;
    // getline drops each newline, and lava_entry adds it back after the closing brace.
    while (std::getline(lines, line)) {
        log += lava_entry(line, server);
    }
    log +=
        std::string(server ? "- " : "") +
        R"({"dt": "2026-12-17T22:01:09.000001", "lvl": "results", "msg": {"case": "run", "result": "pass"}})"
        "\n";
    return log;
}

class LavaJobLogs : public ::testing::TestWithParam<bool> {};

TEST_P(LavaJobLogs, GiveTheRunsOfTheirRecords) {
    const bool server = GetParam();
    const std::string passing = kra_report_test::Stream().passing_run(3).text();
    const std::string failing = kra_report_test::Stream()
                                    .setup(3)
                                    .frame(0)
                                    .frame(1, 2, {-1, 7})
                                    .frame(2)
                                    .release()
                                    .summary(false, "passed=2 failed=1 stopped_by=none")
                                    .text();
    const LogFile a(job_log(passing, server)), b(job_log(failing, server));
    kra_report::LogInput input;
    std::string error;
    // Both files are read in one call, and their runs come back in file order.
    ASSERT_TRUE(kra_report::read_logs({a.path, b.path}, true, input, &error)) << error;
    ASSERT_EQ(input.runs.size(), 2u);
    EXPECT_STREQ(input.runs[0].verdict_text(), "pass");
    EXPECT_STREQ(input.runs[1].verdict_text(), "fail");
    // The same records straight from kra_test give the same figures.
    const kra_report::Report direct = kra_report_test::report_of(passing);
    EXPECT_EQ(input.runs[0].frames_run, direct.runs[0].frames_run);
    // The test expects the record total of both job logs to equal that of the raw records, so the
    // dispatcher entries and the command echo add no records.
    EXPECT_EQ(input.totals.records, kra_report_test::report_of(passing).totals.records +
                                        kra_report_test::report_of(failing).totals.records);
}

INSTANTIATE_TEST_SUITE_P(Formats, LavaJobLogs, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "ServerYaml" : "LavaRun");
                         });

}  // namespace

namespace {

// A quiet job's log as a LAVA server kept it (the fault model, 10 frames):
// the server's YAML, and the same log as lava-run prints it and as a console
// capture holds it.
std::string fixture_text() {
    // The fixture is found next to this source file, through __FILE__ cut at its last slash. A
    // missing file yields an empty string, which the assertion at the test's start catches.
    std::string dir = __FILE__;
    dir.resize(dir.rfind('/'));
    std::ifstream in(dir + "/data/lava-job-quiet-fault.yaml");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

enum class Form { Server, LavaRun, Console };

std::string in_form(const std::string& server_log, Form form) {
    std::istringstream lines(server_log);
    std::string line, out, text;
    while (std::getline(lines, line)) {
        // lava-run's form is the server's with the leading "- " cut off each line. A console
        // capture keeps only the target messages, each ended by \r\n as a serial line would be.
        if (form == Form::LavaRun) {
            out += line.substr(2) + "\n";
        } else if (form == Form::Console) {
            if (kra_report::unwrap_lava_line(line, text) == LavaLine::Target) {
                out += text + "\r\n";
            }
        } else {
            out += line + "\n";
        }
    }
    return out;
}

class ServerJobLog : public ::testing::TestWithParam<Form> {};

TEST_P(ServerJobLog, HoldsTheQuietRunOfTheFaultModel) {
    const std::string log = fixture_text();
    ASSERT_EQ(log.rfind("- {\"dt\": ", 0), 0u) << "fixture missing or not a server log";
    const LogFile file(in_form(log, GetParam()));
    kra_report::LogInput input;
    std::string error;
    ASSERT_TRUE(kra_report::read_logs({file.path}, true, input, &error)) << error;
    ASSERT_EQ(input.runs.size(), 1u);
    const kra_report::Run& run = input.runs[0];
    // All three forms must yield the same single failing run of the fault model: ten frames,
    // fifteen records and the closing summary read back.
    EXPECT_STREQ(run.verdict_text(), "fail");
    EXPECT_EQ(run.model, "demo_fault.txt");
    EXPECT_TRUE(run.summary.has_value());  // its closing record read back
    EXPECT_EQ(run.frames_run, 10u);
    EXPECT_EQ(input.totals.records, 15u);
}

INSTANTIATE_TEST_SUITE_P(Forms, ServerJobLog,
                         ::testing::Values(Form::Server, Form::LavaRun, Form::Console),
                         [](const auto& info) {
                             return std::string(info.param == Form::Server    ? "ServerYaml"
                                                : info.param == Form::LavaRun ? "LavaRunOutput"
                                                                              : "ConsoleCapture");
                         });

}  // namespace
