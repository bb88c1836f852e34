// Absolute criteria on a run's summary figures ("infer_us_p99 <= 6000"),
// each judged as a result of its own in every output.
#ifndef KRA_REPORT_CRITERIA_H
#define KRA_REPORT_CRITERIA_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kra_report/assemble.h"

namespace kra_report {

enum class CriterionOp { Le, Lt, Ge, Gt };

struct Criterion {
    std::string text;    // as given, for messages
    std::string run_id;  // empty: every run
    std::string figure;  // a summary field
    CriterionOp op = CriterionOp::Le;
    double limit = 0;
};

// "[MODEL:]FIGURE OP NUMBER", blanks around OP allowed; false with *error
// naming the expression.
bool parse_criterion(const std::string& text, Criterion& criterion, std::string* error);
// One expression a line; '#' starts a comment, blank lines are skipped.
bool read_criteria(const std::string& path, std::vector<Criterion>& criteria, std::string* error);

// A result of a run beyond its own checks: a criterion, or a figure
// compared with the baseline. Every writer turns it into a case of its own.
struct JudgedResult {
    const char* group = "criteria";  // or "baseline": the JSON array it goes to
    std::string
        name;  // "require_<FIGURE>" (numbered when a run has it twice), "vs_baseline_<FIGURE>"
    std::string expression;  // what was asked: the criterion's text, or the rule
    bool measured = false;
    std::string value;  // the measurement (LAVA); empty when not measured
    std::string units;
    bool held = false;
    std::string message;  // "infer_us_p99 6204 us, required <= 6000"
    // More for JSON, in order: numbers (null when unknown) and texts.
    std::vector<std::pair<std::string, std::optional<double>>> numbers;
    std::vector<std::pair<std::string, std::string>> texts;
};
using CriterionResult = JudgedResult;

// Per run (in order), the criteria that apply to it; unused receives the
// criteria whose run id names no run.
std::vector<std::vector<CriterionResult>> judge_criteria(const std::vector<Run>& runs,
                                                         const std::vector<std::string>& ids,
                                                         const std::vector<Criterion>& criteria,
                                                         std::vector<const Criterion*>* unused);

const char* criterion_op_text(CriterionOp op);

// A summary field's text by name (the last one written); empty when absent.
std::string summary_field_text(const Run& run, const std::string& name);

}  // namespace kra_report

#endif  // KRA_REPORT_CRITERIA_H
