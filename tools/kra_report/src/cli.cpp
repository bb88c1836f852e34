/*
 * Implements the kra_report command line: it parses the options with CLI11, reads kra_test log
 * records (or an OLD and a NEW log for --compare), judges the runs against criteria, baseline runs
 * or the older log, and writes the summary and each requested output. The steps run in a fixed
 * order: parse and validate, read the criteria, read the OLD log, read the input, judge, refuse
 * any output that is also an input, print the summary, then write the files, the plots and the
 * LAVA lines. The exit status is the worst verdict, and any usage, read or write error raises it
 * to 2. Standard output is flushed and checked after the summary and again at the end, so a failed
 * write there also gives status 2.
 */
#include "kra_report/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <sstream>

#include "kra_output/output_file.h"

#include "kra_report/baseline.h"
#include "kra_report/reader.h"
#include "kra_report/report.h"
#ifdef KRA_REPORT_HAVE_PLOT
#include "kra_report/plot.h"
#endif

namespace kra_report {

namespace {

// Usage, file and write errors return 2, above the 1 that verdicts use, so taking the maximum lets
// an error outrank a failed run.
constexpr int kStatusBad = 2;

// Standard output is an output like the files: a failed write is status 2.
int checked(std::ostream& out, std::ostream& err, int status) {
    std::string reason;
    // Flushes out; on failure the reason is printed and 2 replaces the status passed in, otherwise
    // that status comes back unchanged.
    if (!kra_output::flush_checked(out, reason)) {
        err << "kra_report: standard output: cannot write: " << reason << "\n";
        return kStatusBad;
    }
    return status;
}

// One log of --compare: each model's last run.
bool compared_runs(const std::string& path, bool keep_frames, LogInput& input, std::string* error) {
    if (!read_logs({path}, keep_frames, input, error)) {
        return false;
    }
    // A log with lines but no run record is an error here, and the line count shows the file was
    // read but held nothing usable.
    if (input.runs.empty()) {
        *error = path + ": holds no kra_test run (" + std::to_string(input.totals.lines) +
                 " lines, none a record of a run)";
        return false;
    }
    // Keeping only the last run per model means each model is paired once with the other log.
    input.runs = last_run_per_model(std::move(input.runs));
    return true;
}

// "name.png" -> "name-2.png" for the second run's plot.
std::string numbered(const std::string& path, size_t index) {
    // The first run keeps the path as given; run i after it gets "-(i+1)", so the second run gets
    // "-2".
    if (index == 0) {
        return path;
    }
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const std::string suffix = "-" + std::to_string(index + 1);
    // A dot counts as an extension only after the last slash: "out.d/plot" becomes "out.d/plot-2",
    // "plot" becomes "plot-2", and "out/plot.svg" becomes "out/plot-2.svg".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path + suffix;
    }
    return path.substr(0, dot) + suffix + path.substr(dot);
}

// Written by hand: the parser's own help shows its internals (TEXT, x 2,
// Excludes) instead of what a reader needs.
const char kHelp[] =
    "usage: kra_report [FILE...] [--json FILE] [--no-frames] [--junit FILE] [--tap FILE]\n"
    "                  [--lava] [--html FILE] [--plot FILE] [-q]\n"
    "       kra_report --compare OLD NEW [--max-regression PCT] [--max-fps-drop PCT]\n"
    "                  [--allow-different] [--same DRIVER|BUILD] [--json FILE]\n"
    "                  [--junit FILE] [--tap FILE] [--lava] [--html FILE] [-q]\n"
    "       kra_report --help | --version\n"
    "\n"
    "Reads kra_test's log records and reports each run: verdict, counts, first failure\n"
    "and latency figures.\n"
    "\n"
    "  FILE...               logs read in order as one stream; - or none: standard input\n"
    "  --json FILE           every figure as JSON (- for standard output)\n"
    "  --no-frames           with --json: leave the per-frame rows out\n"
    "  --junit FILE          JUnit XML: a suite per run, a case per output and the run\n"
    "  --tap FILE            TAP version 13: a test point per output and per run\n"
    "  --lava                LAVA test-case signal lines on standard output\n"
    "  --html FILE           a self-contained page with the charts\n"
    "  --plot FILE           the charts as FILE.png or FILE.svg (when built with cairo)\n"
    "  --compare OLD NEW     each model's last run in log OLD against its last run in\n"
    "                        log NEW, paired by the model's file name; no FILE then\n"
    "  --max-regression PCT  with --compare: worst allowed rise of the inference p50\n"
    "                        and p99, in percent (default 10)\n"
    "  --max-fps-drop PCT    with --compare: worst allowed drop of the frames per\n"
    "                        second, in percent (default: not checked)\n"
    "  --allow-different     with --compare: a lone run in each log may be of\n"
    "                        different models (default: a failure)\n"
    "  --same DRIVER|BUILD   with --compare or --baseline: a different driver (or\n"
    "                        model build) version fails; repeatable\n"
    "  -q, --quiet           no summary on standard output\n"
    "  -h, --help            this text\n"
    "  --version             the version\n"
    "\n"
    "Exit status: 0 every run passed (with --compare: and within the limits); 1 a run\n"
    "failed or was cut short, or a limit was passed; 2 a usage or file error.\n"
    "More: man kra_report\n";

}  // namespace

// Takes the output and error streams as parameters rather than writing to fixed ones, and returns
// the exit status 0, 1 or 2.
int cli_main(int argc, char** argv, std::ostream& out, std::ostream& err) {
    CLI::App app{
        "Reads kra_test's log records (files, or standard input as -) and reports\n"
        "each run: verdict, counts, first failure and latency figures.",
        "kra_report"};
    std::vector<std::string> inputs;
    std::string json_path, junit_path, tap_path, html_path, plot_path;
    std::vector<std::string> compare;
    std::vector<std::string> require_texts, criteria_files, baseline_files, same;
    BaselineLimits baseline_limits;
    bool no_frames = false, lava = false, quiet = false;
    CompareLimits limits;

    app.add_option("FILE", inputs, "log files; - or none reads standard input");
    app.add_option("--json", json_path, "write every figure as JSON (- for standard output)")
        ->type_name("FILE");
    app.add_flag("--no-frames", no_frames, "leave the per-frame rows out of --json");
    app.add_option("--junit", junit_path, "write JUnit XML: a suite per run, a case per output")
        ->type_name("FILE");
    app.add_option("--tap", tap_path, "write TAP version 13: a test point per output and run")
        ->type_name("FILE");
    app.add_flag("--lava", lava, "print LAVA test-case signal lines on standard output");
    app.add_option("--html", html_path, "write a self-contained page with the charts")
        ->type_name("FILE");
    app.add_option("--plot", plot_path, "draw the charts into FILE.png or FILE.svg")
        ->type_name("FILE");
    // Exactly two values are expected, so compare[0] is always OLD and compare[1] is always NEW
    // once parsing succeeds.
    CLI::Option* compare_opt =
        app.add_option("--compare", compare,
                       "compare each model's last run in OLD with its last run in NEW")
            ->expected(2)
            ->type_name("OLD NEW");
    // CLI::Range lets NaN through: a limit must be a finite number.
    const CLI::Validator finite_percent(
        [](const std::string& text) {
            double value = 0;
            // An empty string accepts the value. "nan" passes the cast but fails isfinite, "-5"
            // fails the lower bound, and anything above 1e9 is refused.
            return CLI::detail::lexical_cast(text, value) && std::isfinite(value) && value >= 0 &&
                           value <= 1e9
                       ? std::string()
                       : "Value " + text + " not a finite number in [0 - 1e9]";
        },
        "PCT");
    app.add_option("--max-regression", limits.max_regression,
                   "with --compare: worst allowed change of the inference p50 and p99 (default 10)")
        ->type_name("PCT")
        ->check(finite_percent);
    app.add_option(
           "--max-fps-drop", limits.max_fps_drop,
           "with --compare: worst allowed drop of the frames per second (default: not gated)")
        ->type_name("PCT")
        ->check(finite_percent);
    app.add_flag("--allow-different", limits.allow_different,
                 "with --compare: a lone run in each log may be of different models");
    // With allow_extra_args(false), each --require takes one value, so the words after it go to
    // FILE instead of being added to the option.
    CLI::Option* require_opt =
        app.add_option("--require", require_texts,
                       "a criterion [MODEL:]FIGURE OP NUMBER (OP <=, <, >=, >) each run must meet; "
                       "repeatable")
            ->type_name("EXPR")
            ->allow_extra_args(false);
    CLI::Option* criteria_opt =
        app.add_option("--criteria", criteria_files, "criteria from FILE, one a line, # comments")
            ->type_name("FILE")
            ->allow_extra_args(false);
    CLI::Option* baseline_opt =
        app.add_option("--baseline", baseline_files,
                       "earlier runs (logs or --json outputs) to judge the FILEs' runs against, "
                       "per model; repeatable")
            ->type_name("FILE")
            ->allow_extra_args(false);
    // IsMember refuses any value other than DRIVER or BUILD during parsing, so later code only has
    // to count those two words.
    app.add_option("--same", same,
                   "with --compare or --baseline: a different DRIVER or BUILD fails; repeatable")
        ->type_name("DRIVER|BUILD")
        ->allow_extra_args(false)
        ->check(CLI::IsMember({"DRIVER", "BUILD"}));
    app.add_flag("-q,--quiet", quiet, "no summary on standard output");
    app.set_version_flag("--version", std::string("kra_report ") + kVersion);
    // Using --compare together with FILEs, --require, --criteria or --baseline becomes a
    // ParseError, handled below with status 2.
    compare_opt->excludes(app.get_option("FILE"));
    compare_opt->excludes(require_opt);
    compare_opt->excludes(criteria_opt);
    compare_opt->excludes(baseline_opt);

    try {
        // Help and version requests also arrive here as exceptions, so each one is caught before
        // the general ParseError.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // Prints the hand-written kHelp, and the flush is checked like any other output.
        out << kHelp;
        return checked(out, err, 0);
    } catch (const CLI::CallForAllHelp&) {
        out << kHelp;
        return checked(out, err, 0);
    } catch (const CLI::CallForVersion&) {
        out << "kra_report " << kVersion << "\n";
        return checked(out, err, 0);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        // Newlines in the parser's message become spaces, so each error is a single line on
        // standard error.
        for (char& c : what) {
            if (c == '\n') {
                c = ' ';
            }
        }
        err << "kra_report: " << what << " (see kra_report --help)\n";
        return kStatusBad;
    }

    std::string error;
    std::vector<Criterion> criteria;
    // Criteria are parsed before any log is read, so a bad expression fails with status 2 without
    // touching the input.
    for (const std::string& text : require_texts) {
        Criterion criterion;
        if (!parse_criterion(text, criterion, &error)) {
            err << "kra_report: --require: " << error << " (see kra_report --help)\n";
            return kStatusBad;
        }
        criteria.push_back(std::move(criterion));
    }
    for (const std::string& path : criteria_files) {
        // Each file appends to the same list, after the --require criteria, in the order the files
        // were given.
        if (!read_criteria(path, criteria, &error)) {
            err << "kra_report: --criteria: " << error << "\n";
            return kStatusBad;
        }
    }
    LogInput compare_old;
    // The OLD log is read without frames; only the NEW log's runs feed the outputs that use
    // frames.
    if (!compare.empty() && !compared_runs(compare[0], false, compare_old, &error)) {
        err << "kra_report: " << error << "\n";
        return kStatusBad;
    }

    // A build without plot support refuses --plot here, before any input is read; in a build with
    // it this block is empty.
    if (!plot_path.empty()) {
#ifndef KRA_REPORT_HAVE_PLOT
        err << "kra_report: --plot: this build of kra_report has no plot support (built without "
               "cairo)\n";
        return kStatusBad;
#endif
    }
    // Refused because --no-frames only changes the JSON output, so on its own it would do nothing.
    if (no_frames && json_path.empty()) {
        err << "kra_report: --no-frames needs --json (see kra_report --help)\n";
        return kStatusBad;
    }
    if (!compare.empty()) {
        // In compare mode the NEW log is the only input, so report.inputs names it.
        inputs = {compare[1]};
    }
    if (inputs.empty()) {
        inputs.push_back("-");
    }
    // Frames are kept only when an output uses them: --json without --no-frames, --html or --plot.
    const bool keep_frames =
        (!json_path.empty() && !no_frames) || !html_path.empty() || !plot_path.empty();
    Report report;
    report.inputs = inputs;
    LogInput input;
    // Compare mode keeps each model's last run in NEW; otherwise every run from all inputs is
    // kept, read as one stream.
    if (!compare.empty() ? !compared_runs(compare[1], keep_frames, input, &error)
                         : !read_logs(inputs, keep_frames, input, &error)) {
        err << "kra_report: " << error << "\n";
        return kStatusBad;
    }
    report.totals = input.totals;
    report.runs = std::move(input.runs);
    // Catches an empty input in normal mode; compared_runs has already refused one in compare
    // mode.
    if (report.runs.empty()) {
        err << "kra_report: no kra_test run in the input (" << report.totals.lines << " lines, "
            << report.totals.foreign_lines << " not records)\n";
        return kStatusBad;
    }

    std::vector<const Criterion*> unused;
    // The result holds one list of judged results per run, indexed like report.runs, and unused
    // collects criteria whose run id matched no run.
    report.criteria = judge_criteria(report.runs, run_ids(report.runs), criteria, &unused);
    std::vector<std::string> missing;
    // Every baseline file is appended into one list before judging, so runs from all of them are
    // judged together.
    if (!baseline_files.empty()) {
        std::vector<BaselineRun> baseline;
        for (const std::string& path : baseline_files) {
            if (!read_baseline(path, baseline, &error)) {
                err << "kra_report: --baseline: " << error << "\n";
                return kStatusBad;
            }
        }
        // A NaN max_regression or a negative max_fps_drop is taken as not given, and
        // baseline_limits keeps its own value.
        if (!std::isnan(limits.max_regression)) {
            baseline_limits.max_regression = limits.max_regression;
        }
        if (limits.max_fps_drop >= 0) {
            baseline_limits.max_fps_drop = limits.max_fps_drop;
        }
        baseline_limits.same_driver = std::count(same.begin(), same.end(), "DRIVER") > 0;
        baseline_limits.same_build = std::count(same.begin(), same.end(), "BUILD") > 0;
        // Run i's baseline results are appended after its criteria results, so every output shows
        // them as that run's checks; missing collects baseline model ids with no run.
        auto judged = judge_baseline(baseline, report.runs, baseline_limits, &missing);
        for (size_t i = 0; i < judged.size(); ++i) {
            report.criteria[i].insert(report.criteria[i].end(),
                                      std::make_move_iterator(judged[i].begin()),
                                      std::make_move_iterator(judged[i].end()));
        }
    }
    // --compare's text stands for the summary; its results go to every output.
    std::ostringstream compare_text;
    int compare_status = 0;
    if (!compare.empty()) {
        limits.same_driver = std::count(same.begin(), same.end(), "DRIVER") > 0;
        limits.same_build = std::count(same.begin(), same.end(), "BUILD") > 0;
        std::vector<std::vector<JudgedResult>> judged;
        // write_compare writes the text comparison into compare_text and returns its verdict; its
        // per-run results are appended like the baseline ones.
        compare_status = write_compare(compare_text, compare[0], compare_old.runs, compare[1],
                                       report.runs, limits, &judged);
        for (size_t i = 0; i < judged.size(); ++i) {
            report.criteria[i].insert(report.criteria[i].end(), judged[i].begin(), judged[i].end());
        }
    }

    // Set when any file output is "-"; the summary is then left out so standard output carries
    // only that output.
    bool stdout_taken = false;
    // Pairs each output path with its writer. The table is used twice: to list the output names,
    // then to write them.
    const std::pair<const std::string*, std::function<void(std::ostream&)>> files[] = {
        {&json_path,
         [&](std::ostream& o) {
             write_json(o, report, !no_frames);
         }},
        {&junit_path,
         [&](std::ostream& o) {
             write_junit(o, report);
         }},
        {&tap_path,
         [&](std::ostream& o) {
             write_tap(o, report);
         }},
        {&html_path,
         [&](std::ostream& o) {
             write_html(o, report);
         }},
    };
    // Holds every name to be written, including each numbered plot, such as plot.png and
    // plot-2.png for two runs, for the same-file check.
    std::vector<std::string> outputs;
    for (const auto& [path, body] : files) {
        stdout_taken = stdout_taken || *path == "-";
        if (!path->empty()) {
            outputs.push_back(*path);
        }
    }
    for (size_t i = 0; !plot_path.empty() && i < report.runs.size(); ++i) {
        outputs.push_back(numbered(plot_path, i));
    }
    size_t same_output = 0, same_input = 0;
    // In compare mode OLD is put in front, so both logs are protected from being overwritten.
    std::vector<std::string> read = inputs;
    if (!compare.empty()) {
        read.insert(read.begin(), compare[0]);
    }
    // Checked before anything is written, so a clash means no output at all and status 2.
    if (kra_output::find_same_file(outputs, read, same_output, same_input)) {
        err << "kra_report: output " << outputs[same_output] << " is the same file as input "
            << read[same_input] << "\n";
        return kStatusBad;
    }
    // The summary is the normal text report, or in compare mode the comparison text.
    if (!quiet && !stdout_taken) {
        if (compare.empty()) {
            write_text(out, report);
        } else {
            out << compare_text.str();
        }
    }
    // Flushed before any file: one named /dev/stdout comes after the summary.
    // Standard output's failure is reported once, and the files still written.
    for (const std::string& id : missing) {
        // A baseline model with no run is only reported; it does not change the exit status.
        err << "kra_report: baseline model " << id << " has no run in the input\n";
    }
    // A criterion for a model that did not run would otherwise pass unseen.
    for (const Criterion* criterion : unused) {
        err << "kra_report: criterion '" << criterion->text << "': no run of " << criterion->run_id
            << " in the input\n";
    }
    // The worst verdict wins. For example, runs and criteria pass but one criterion names an
    // absent model: the maximum of 0, 0, 1 and 0 gives 1.
    const int verdicts = std::max({runs_status(report.runs), criteria_status(report),
                                   unused.empty() ? 0 : 1, compare_status});
    // The summary is flushed and checked here, before the files; a failure turns the status into
    // 2.
    int status = checked(out, err, verdicts);
    // Remembers a failure of standard output, so later failures writing "-" are not reported a
    // second time.
    bool stdout_failed = status == kStatusBad;
    for (const auto& [path, body] : files) {
        std::string reason;
        // A failed file sets status 2, but the loop goes on, so the remaining files are still
        // written.
        if (!path->empty() && !kra_output::write_file(*path, out, body, reason)) {
            const bool to_stdout = *path == "-";
            if (!to_stdout || !stdout_failed) {
                err << "kra_report: " << (to_stdout ? std::string("standard output") : *path)
                    << ": cannot write: " << reason << "\n";
            }
            stdout_failed = stdout_failed || to_stdout;
            status = kStatusBad;
        }
    }
#ifdef KRA_REPORT_HAVE_PLOT
    if (!plot_path.empty()) {
        for (size_t i = 0; i < report.runs.size(); ++i) {
            // Each run's charts go to its own numbered file; a nonzero return is reported and the
            // remaining plots are still drawn.
            if (write_plot(numbered(plot_path, i), inference_series(report.runs[i]), &error) != 0) {
                err << "kra_report: " << error << "\n";
                status = kStatusBad;
            }
        }
    }
#endif
    // The LAVA lines go to standard output after the summary and after any "-" output.
    if (lava) {
        write_lava(out, report);
    }
    // Standard output has already failed and been reported, so it is flushed once more without a
    // check and 2 is returned.
    if (stdout_failed) {
        out.flush();
        return kStatusBad;
    }
    // The last check catches a failure in the LAVA lines or any other late write to standard
    // output.
    return checked(out, err, status);
}

}  // namespace kra_report
