// A dataset run with a tolerance and a frame failed by a runtime error, made
// by the real kra_test on the stand-in, then kra_report in every format read
// back by that format's own consumer, and the kept files' commands run with
// the real kra_diff.
#include <cstring>
#include <pugixml.hpp>

#include "consumers.h"
#include "e2e_support.h"
#include "report_support.h"

namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// Returns the float's object bytes, sizeof(float) of them in the host's byte order, so an input or
// golden file holds exactly the value the copying model passes through.
std::string f32(float value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(&bytes[0], &value, sizeof value);
    return bytes;
}

// The words of a command the report prints, undoing its shell quoting
// ('...' with '\'' for a quote); a word outside quotes ends at a space.
Lines shell_words(const std::string& command) {
    // Example: "kra_diff 'out/x.bin' 'data/b0.gt'" gives {"kra_diff", "out/x.bin", "data/b0.gt"};
    // 'it'\''s' gives {"it's"}, because the closing quote, the backslash-escaped quote and the
    // reopened quote add to the same word while in_word stays true.
    Lines words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        // Everything up to the next quote is copied literally, with no escape handling inside, and
        // i jumps to that closing quote so the loop's ++i resumes after it.
        if (c == '\'') {
            const size_t end = command.find('\'', i + 1);
            word += command.substr(i + 1, end - i - 1);
            i = end;
            in_word = true;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
            in_word = true;
        } else if (c == ' ') {
            if (in_word) {
                words.push_back(word);
            }
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no space after it and is flushed here.
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

// Three samples through a model that copies input K to output K: "b two"
// fails output 0 exactly, c's output 1 is within the f32 tolerance, and the
// inference of frame 5 (sample c) fails, ridden through.
class AccuracyWriters : public kra_e2e::ScratchTest {
protected:
    // Every fixture runs the whole pipeline once, and each test reads a different artifact of it.
    // If either assertion fails, SetUp stops and the test body is skipped.
    void SetUp() override {
        make_dir("data");
        make_dir("out");
        // Each sample has two 4-byte inputs, a text and an f32, with goldens beside them. b0.gt
        // ends in 'X' where b0.in ends in '0', so output 0 of sample "b two" first differs at byte
        // 3. c1.gt holds 1.0001 against the input's 1, a gap of 0.0001, which is under atol=0.001,
        // so c passes output 1 within tolerance but not bit-identically.
        put("data/a0.in", "a000");
        put("data/a1.in", f32(1));
        put("data/a0.gt", "a000");
        put("data/a1.gt", f32(1));
        put("data/b0.in", "b000");
        put("data/b1.in", f32(2));
        put("data/b0.gt", "b00X");
        put("data/b1.gt", f32(2));
        put("data/c0.in", "c000");
        put("data/c1.in", f32(1));
        put("data/c0.gt", "c000");
        put("data/c1.gt", f32(1.0001f));
        // One sample per line: name, inputs and goldens separated by tabs, files by commas. The
        // space in "b two" exercises shell quoting and the %20 form the JSON summary uses for
        // first_failed_sample.
        put("data/list.txt",
            "a\ta0.in,a1.in\ta0.gt,a1.gt\nb two\tb0.in,b1.in\tb0.gt,b1.gt\nc\tc0.in,c1.in\tc0."
            "gt,c1.gt\n");
        // The model copies input K to output K and fails call 6 of kra_job_infer_sync with 0x1003.
        // The expectations imply seven frames cycling a, b two, c, a, b two, c, a, so "b two" is
        // frames 1 and 4, and the sixth inference is frame 5, sample c.
        put("m.txt",
            "kra-model 1\ninput 4\ninput 4\noutput 4 copy 0\noutput 4 copy 1\n"
            "fault kra_job_infer_sync 6 0x1003\n");
        // The two --match rules apply to outputs 0 and 1 in order, as the checks the report names
        // show ("exact" and "f32:atol=0.001,rtol=0").
        const kra_e2e::RunResult run = kra_e2e::run_kra_test(
            {"-b", "m.txt", "--dataset", "data/list.txt", "-d", "out", "-m", "7", "--max-errors",
             "2", "--keep-failed", "5", "--match", "exact", "--match", "f32:atol=0.001"},
            dir_.path());
        // kra_test must end with status 255 for this failing run, and kra_report must end with 1.
        // Each assertion streams the output so a mismatch shows the log.
        ASSERT_EQ(run.exit_status, 255) << run.out;
        // The run log is saved as kra_report's input. Below, the report's stdout, which holds the
        // console summary and the --lava signals, is saved for the LAVA signal parser.
        put("run.log", run.out);
        report_ = kra_e2e::run_program(KRA_REPORT_BIN,
                                       {"run.log", "--json", "r.json", "--junit", "r.xml", "--tap",
                                        "r.tap", "--html", "r.html", "--lava"},
                                       dir_.path());
        ASSERT_EQ(report_.exit_status, 1) << report_.out << report_.err;
        put("console.txt", report_.out);
    }
    // Writes the Python script to read.py and runs it with python3 on the given file, both paths
    // single-quoted. A nonzero status records a failure but the output is still returned, so the
    // caller's comparisons print what the consumer said.
    std::string consumer(const std::string& script, const std::string& file) const {
        put("read.py", script);
        int status = 0;
        const std::string out = kra_report_test::command_output(
            "/usr/bin/python3 '" + path("read.py") + "' '" + path(file) + "'", &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    kra_e2e::RunResult report_;
};

TEST_F(AccuracyWriters, JsonNamesTheSampleOfEveryFailure) {
    // Only the first run in the report is compared, against a hand-written expectation; mismatch
    // yields an empty string when the two agree. The kept list's second entry carries only its
    // frame and sample.
    const json run = json::parse(kra_test_support::read_file(path("r.json")))["runs"][0];
    const json expected = json::parse(R"j({
        "summary_agrees": true, "error_frames": 1,
        "failed_sample_names": ["b two", "c"],
        "error_frame_list": [{"frame": 5, "sample": "c"}],
        "summary": {"failed": 3, "samples": 3, "failed_samples": 2,
                    "first_failed_sample": "b%20two", "within_tolerance": 1},
        "outputs": [{"check": "exact", "failing_frames": [1, 4],
                     "failing_samples": ["b two", "b two"],
                     "kept": [{"frame": 1, "sample": "b two", "golden": "data/b0.gt",
                               "kra_diff": "kra_diff 'out/Failed_frame1_dump_0.bin' 'data/b0.gt'"},
                              {"frame": 4, "sample": "b two"}]},
                    {"check": "f32:atol=0.001,rtol=0", "failed": 0, "failing_samples": []}]
    })j");
    EXPECT_EQ(kra_report_test::mismatch(expected, run), "") << run.dump(2);
}

TEST_F(AccuracyWriters, JunitByJunitparser) {
    // The script prints the suite properties by key, and for each case either its Failure message
    // and text or, when the case has no result, its system-out.
    const std::string out = consumer(R"py(
import sys
from junitparser import JUnitXml, Failure
for suite in JUnitXml.fromfile(sys.argv[1]):
    props = {p.name: p.value for p in suite.properties()}
    for key in ("samples", "failed_samples", "first_failed_sample", "within_tolerance",
                "failing_samples", "error_frames", "output_0_check", "output_1_check"):
        print("property %s=%s" % (key, props.get(key)))
    for case in suite:
        for r in case.result:
            if isinstance(r, Failure):
                print("%s failed: %s" % (case.name, r.message))
                print(r.text)
        if not case.result:
            print("%s passed: %s" % (case.name, case.system_out))
)py",
                                     "r.xml");
    const std::string expected =
        "property samples=3\n"
        "property failed_samples=2\n"
        "property first_failed_sample=b two\n"
        "property within_tolerance=1\n"
        "property failing_samples=b two,c\n"
        "property error_frames=1\n"
        "property output_0_check=exact\n"
        "property output_1_check=f32:atol=0.001,rtol=0\n"
        "run failed: 1 frame failed by a runtime error (frame 5 (sample c)), apart from the "
        "frames that failed their check (kra_finish_job: injected fault 0x1003 in "
        "kra_job_infer_sync (call 6))\n"
        "samples: 3 samples, 2 failed: b two, c\n"
        "within tolerance: 1 output checks passed within tolerance, not bit-identical\n"
        "1 frame failed by a runtime error (frame 5 (sample c)), apart from the frames that "
        "failed their check\n";
    // Only the prefix is pinned: the properties and the run case's failure come first. The output
    // cases are then searched anywhere in the rest, so their relative order is not fixed.
    EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
    // "2 of 6 checked frames": frame 5 ended in a runtime error, so six of seven frames were
    // checked, and byte 3 is the 'X' in b0.gt.
    EXPECT_NE(out.find("output 0 failed: output 0 failed in 2 of 6 checked frames: frames 1 "
                       "(sample b two), 4 (sample b two); first differing byte 3 in frame 1\n"
                       "check: exact\n"
                       "failing frames: 1 (sample b two) 4 (sample b two)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("kept frame 4 (sample b two): kra_diff 'out/Failed_frame4_dump_0.bin' "
                       "'data/b0.gt'\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("output 1 passed: check: f32:atol=0.001,rtol=0\n"), std::string::npos)
        << out;
}

TEST_F(AccuracyWriters, TapByPerlAndPyyaml) {
    int perl_status = 0, yaml_status = 0;
    const kra_test_support::ScratchDir& dir = dir_;
    const std::string perl = kra_report_test::tap_by_perl(dir, {path("r.tap")}, &perl_status);
    const std::string yaml = kra_report_test::tap_by_pyyaml(dir, {path("r.tap")}, &yaml_status);
    ASSERT_EQ(perl_status, 0) << perl;
    ASSERT_EQ(yaml_status, 0) << yaml;
    const json by_perl = json::parse(perl);
    // The Perl and PyYAML readings must agree entirely before one of them is checked in detail.
    EXPECT_EQ(by_perl, json::parse(yaml));
    // Three test points, the run and its two outputs, match the three YAML blocks expected below.
    // YAML values come back as strings, hence "3" rather than 3.
    EXPECT_EQ(by_perl["planned"], 3);
    EXPECT_EQ(by_perl["tests"], 3);
    EXPECT_EQ(by_perl["parse_errors"], json::array());
    const json expected = json::parse(R"j([
        {"samples": "3", "failed_samples": "2", "first_failed_sample": "b two",
         "within_tolerance": "1", "failing_samples": ["b two", "c"], "error_frames": "1",
         "error_frame_numbers": ["5"], "error_frame_samples": ["c"]},
        {"check": "exact", "failing_frames": ["1", "4"], "failing_samples": ["b two", "b two"],
         "kra_diff": ["kra_diff 'out/Failed_frame1_dump_0.bin' 'data/b0.gt'",
                      "kra_diff 'out/Failed_frame4_dump_0.bin' 'data/b0.gt'"]},
        {"check": "f32:atol=0.001,rtol=0"}])j");
    EXPECT_EQ(kra_report_test::mismatch(expected, by_perl["yaml"]), "") << by_perl.dump(2);
}

TEST_F(AccuracyWriters, LavaByItsSignalParser) {
    int status = 0;
    // The parser reads the console capture and emits one line per signal: name, result, and for
    // measurements a value and unit.
    const std::string out = kra_report_test::lava_signals(dir_, path("console.txt"), &status);
    ASSERT_EQ(status, 0) << out;
    // The run, its setup and output 0 fail while output 1 passes. The sample and tolerance counts
    // pass as measurements, but error_frames fails with its one frame.
    for (const char* line :
         {"m.txt fail\n", "m.txt_setup fail\n", "m.txt_output0 fail\n", "m.txt_output1 pass\n",
          "m.txt_samples pass 3.0 samples\n", "m.txt_failed_samples pass 2.0 samples\n",
          "m.txt_within_tolerance pass 1.0 checks\n", "m.txt_error_frames fail 1.0 frames\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    }
    // The console summary before the signals carries the rules and the samples.
    EXPECT_NE(report_.out.find("  output 1 check: f32:atol=0.001,rtol=0\n"), std::string::npos)
        << report_.out;
    EXPECT_NE(report_.out.find("frames 1 (sample b two), 4 (sample b two)"), std::string::npos);
    EXPECT_NE(report_.out.find("    kept frame 4 (sample b two): kra_diff "
                               "'out/Failed_frame4_dump_0.bin' 'data/b0.gt'\n"),
              std::string::npos)
        << report_.out;
}

TEST_F(AccuracyWriters, PageShowsSamplesChecksAndErrorFrames) {
    const std::string html = kra_test_support::read_file(path("r.html"));
    pugi::xml_document doc;
    // The part of the page this run adds, read as XML: it is well formed.
    const size_t start = html.find("<h3>Samples and tolerances</h3>");
    ASSERT_NE(start, std::string::npos) << html;
    const size_t end = html.find("<h3>", start + 4);
    ASSERT_TRUE(doc.load_string(("<div>" + html.substr(start, end - start) + "</div>").c_str()));
    Lines rows;
    for (const pugi::xpath_node& tr : doc.select_nodes("//tr")) {
        std::string text;
        // Cells are joined with " | ". A cell's own text stops before child elements, so the text
        // of a <code> child is appended separately.
        for (pugi::xml_node cell : tr.node().children()) {
            text += std::string(text.empty() ? "" : " | ") + cell.text().get();
            if (pugi::xml_node code = cell.child("code")) {
                text += code.text().get();
            }
        }
        rows.push_back(text);
    }
    // Output 1 has no failing frames and shows "-" in that column.
    EXPECT_EQ(rows, (Lines{"samples | 3 samples, 2 failed: b two, c",
                           "within tolerance | 1 output checks passed within tolerance, not "
                           "bit-identical",
                           "failed by a runtime error | 1 frame failed by a runtime error (frame 5 "
                           "(sample c)), apart from the frames that failed their check",
                           "output | check | failing frames (sample)",
                           "0 | exact | 1 (sample b two), 4 (sample b two)",
                           "1 | f32:atol=0.001,rtol=0 | -"}));
    EXPECT_NE(html.find("<p class=\"first\">Samples: 3 samples, 2 failed: b two, c.</p>"),
              std::string::npos);
    // The kept command is HTML-escaped in the page, its single quotes written as &#39;.
    EXPECT_NE(html.find("<li>frame 1 (sample b two), output 0: <code>kra_diff "
                        "&#39;out/Failed_frame1_dump_0.bin&#39; &#39;data/b0.gt&#39;</code></li>"),
              std::string::npos);
}

// Each kept file's command, as TAP and JSON give it, run by the real
// kra_diff: it reads the kept file and finds the byte the check found.
TEST_F(AccuracyWriters, KeptFilesCommandsRunInKraDiff) {
    // KRA_DIFF_BIN is empty when kra_diff is not part of the build, and then the test is skipped
    // rather than failed.
    if (std::string(KRA_DIFF_BIN).empty()) {
        GTEST_SKIP() << "kra_diff is not built";
    }
    const json run = json::parse(kra_test_support::read_file(path("r.json")))["runs"][0];
    // This is the first kept file of output 0: frame 1, sample "b two".
    const std::string command = run["outputs"][0]["kept"][0]["kra_diff"];
    Lines words = shell_words(command);
    ASSERT_EQ(words.front(), "kra_diff");
    words.erase(words.begin());
    // The leading "kra_diff" is replaced by the binary's path. --dtype u8 makes kra_diff compare
    // byte by byte, so the first difference is reported as index 3, the byte the exact check
    // found.
    words.insert(words.end(), {"--dtype", "u8"});
    const kra_e2e::RunResult diff = kra_e2e::run_program(KRA_DIFF_BIN, words, dir_.path());
    // Exit status 1 is the result for files that differ.
    EXPECT_EQ(diff.exit_status, 1) << diff.out << diff.err;
    EXPECT_NE(diff.out.find("index 3"), std::string::npos) << diff.out;

    // --dir reads the first kept frame by default, and says so.
    const kra_e2e::RunResult dir = kra_e2e::run_program(
        KRA_DIFF_BIN, {"--dir", "out", "--golden", "data/b0.gt,data/b1.gt", "--dtype", "u8"},
        dir_.path());
    EXPECT_EQ(dir.exit_status, 1) << dir.out << dir.err;
    // rfind at position 0 checks that the output starts with this line.
    EXPECT_EQ(dir.out.rfind("frame: 1 (the kept outputs of a failed frame)\n", 0), 0u) << dir.out;
}

}  // namespace
