/*
 * Reads pass criteria such as "net: infer_us_p99 <= 8000" from a file or a string and judges them
 * against each run's summary. parse_criterion splits one expression into an optional run id, a
 * figure from kFigures, an operator and a limit; read_criteria applies it line by line.
 * judge_criteria looks up each applying criterion's figure in the run's summary fields and records
 * one CriterionResult per run and criterion, and can list the criteria that matched no run.
 */
#include "kra_report/criteria.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

namespace kra_report {

namespace {

// A figure name a criterion may use and the units copied into its result.
struct FigureKind {
    const char* name;
    const char* units;
};

// The summary's figures a criterion may name.
constexpr FigureKind kFigures[] = {
    {"frames", "frames"},
    {"planned", "frames"},
    {"passed", "frames"},
    {"failed", "frames"},
    {"second_round_passed", "frames"},
    {"runtime_errors", "errors"},
    {"elapsed_s", "s"},
    {"frames_per_s", "fps"},
    {"infer_us_p50", "us"},
    {"infer_us_p90", "us"},
    {"infer_us_p99", "us"},
    {"infer_us_p999", "us"},
    {"infer_us_max", "us"},
    {"infer_us_min", "us"},
    {"infer_us_mean", "us"},
    {"warmup", "frames"},
    {"kept", "frames"},
};

// Linear search by exact name; nullptr for a figure not in kFigures.
const FigureKind* figure_kind(const std::string& name) {
    for (const FigureKind& kind : kFigures) {
        if (name == kind.name) {
            return &kind;
        }
    }
    return nullptr;
}

// Strips spaces, tabs and carriage returns at both ends, so CRLF files parse alike; all-blank text
// gives "".
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// A finite decimal number, as a limit is written.
bool to_number(const std::string& text, double& value) {
    // The character filter keeps strtod from taking forms such as "inf", "nan", hexadecimal or
    // leading blanks; the end check rejects trailing text and errno catches values out of range.
    if (text.empty() || text.find_first_not_of("0123456789.+-eE") != std::string::npos) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

// Both value and limit come through to_number, so neither is NaN here; an unknown op gives false.
bool holds(double value, CriterionOp op, double limit) {
    switch (op) {
        case CriterionOp::Le:
            return value <= limit;
        case CriterionOp::Lt:
            return value < limit;
        case CriterionOp::Ge:
            return value >= limit;
        case CriterionOp::Gt:
            return value > limit;
    }
    return false;
}

std::string limit_text(double limit) {
    char text[64];
    // %.15g prints ordinary limits as written, e.g. 8000 as "8000" and 0.1 as "0.1", without
    // trailing digits.
    std::snprintf(text, sizeof(text), "%.15g", limit);
    return text;
}

}  // namespace

// Searches from the end so the last of repeated fields wins; no summary or no such field gives "".
std::string summary_field_text(const Run& run, const std::string& name) {
    if (!run.summary) {
        return "";
    }
    const auto& fields = run.summary->fields;
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        if (it->first == name) {
            return it->second;
        }
    }
    return "";
}

const char* criterion_op_text(CriterionOp op) {
    switch (op) {
        case CriterionOp::Le:
            return "<=";
        case CriterionOp::Lt:
            return "<";
        case CriterionOp::Ge:
            return ">=";
        case CriterionOp::Gt:
            return ">";
    }
    return "?";
}

// " net: infer_us_p99 <= 8000 " gives run id "net", figure infer_us_p99, Le and limit 8000. The
// operator is the first '<' or '>', inclusive when '=' follows. On failure criterion is left
// untouched and the reason goes to *error, which must not be null.
bool parse_criterion(const std::string& text, Criterion& criterion, std::string* error) {
    const auto bad = [&](const std::string& why) {
        *error = "criterion '" + text + "': " + why;
        return false;
    };
    const size_t op_at = text.find_first_of("<>");
    if (op_at == std::string::npos) {
        return bad("no operator (<=, <, >= or >)");
    }
    Criterion c;
    // text keeps the whole trimmed expression, run id included, for result messages.
    c.text = trimmed(text);
    const bool equal = op_at + 1 < text.size() && text[op_at + 1] == '=';
    c.op = text[op_at] == '<' ? (equal ? CriterionOp::Le : CriterionOp::Lt)
                              : (equal ? CriterionOp::Ge : CriterionOp::Gt);
    std::string left = trimmed(text.substr(0, op_at));
    const std::string right = trimmed(text.substr(op_at + (equal ? 2 : 1)));
    // Only the part before the operator is searched, so a colon can only mark a run id.
    const size_t colon = left.find(':');
    if (colon != std::string::npos) {
        c.run_id = trimmed(left.substr(0, colon));
        left = trimmed(left.substr(colon + 1));
        if (c.run_id.empty()) {
            return bad("empty model before ':'");
        }
        for (char ch : c.run_id) {
            if (!is_name_char(ch)) {
                return bad("model '" + c.run_id + "' is not a run id ([A-Za-z0-9_.-])");
            }
        }
    }
    if (left.empty()) {
        return bad("no figure");
    }
    if (figure_kind(left) == nullptr) {
        std::string known;
        for (const FigureKind& kind : kFigures) {
            known += known.empty() ? "" : ", ";
            known += kind.name;
        }
        return bad("unknown figure '" + left + "' (one of " + known + ")");
    }
    c.figure = left;
    if (!to_number(right, c.limit)) {
        return bad("'" + right + "' is not a number");
    }
    criterion = std::move(c);
    return true;
}

// Blank lines and text after '#' are skipped. Criteria are appended, so on an error the lines
// before it stay in criteria; the error names the file and the 1-based line.
bool read_criteria(const std::string& path, std::vector<Criterion>& criteria, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read criteria";
        return false;
    }
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t hash = line.find('#');
        const std::string expression =
            trimmed(hash == std::string::npos ? line : line.substr(0, hash));
        if (expression.empty()) {
            continue;
        }
        Criterion criterion;
        if (!parse_criterion(expression, criterion, error)) {
            *error = path + ":" + std::to_string(number) + ": " + *error;
            return false;
        }
        criteria.push_back(std::move(criterion));
    }
    // bad() tells a read error from the normal end of file, which also ends getline.
    if (in.bad()) {
        *error = path + ": cannot read criteria";
        return false;
    }
    return true;
}

// ids must hold one id per run, as run_ids gives. Each run gets one result per applying criterion,
// in criteria order.
std::vector<std::vector<CriterionResult>> judge_criteria(const std::vector<Run>& runs,
                                                         const std::vector<std::string>& ids,
                                                         const std::vector<Criterion>& criteria,
                                                         std::vector<const Criterion*>* unused) {
    std::vector<std::vector<CriterionResult>> results(runs.size());
    std::vector<bool> applied(criteria.size(), false);
    for (size_t i = 0; i < runs.size(); ++i) {
        std::map<std::string, int> seen;
        for (size_t k = 0; k < criteria.size(); ++k) {
            const Criterion& c = criteria[k];
            // A run id with ".runN" still answers to its model's name.
            const std::string& id = ids[i];
            // Applies without a run id, to the exact id, or to that id plus ".run" and digits:
            // "net" matches "net.run3" but not "network" or "net.runx".
            const bool applies =
                c.run_id.empty() || c.run_id == id ||
                (id.rfind(c.run_id + ".run", 0) == 0 &&
                 id.find_first_not_of("0123456789", c.run_id.size() + 4) == std::string::npos);
            if (!applies) {
                continue;
            }
            applied[k] = true;
            CriterionResult r;
            r.expression = c.text;
            // Counted per run and figure: a second criterion on infer_us_p99 is named
            // "require_infer_us_p99.2".
            const int count = ++seen[c.figure];
            r.name = "require_" + c.figure + (count > 1 ? "." + std::to_string(count) : "");
            r.units = figure_kind(c.figure)->units;
            const std::string value = summary_field_text(runs[i], c.figure);
            double number = 0;
            // A field reading "none", missing or not a number leaves the criterion unmeasured.
            r.measured = value != "none" && to_number(value, number);
            const std::string required =
                std::string("required ") + criterion_op_text(c.op) + " " + limit_text(c.limit);
            r.texts = {{"figure", c.figure}, {"op", criterion_op_text(c.op)}};
            // numbers[1] is the value slot, filled below only when the figure was measured.
            r.numbers = {{"limit", c.limit}, {"value", std::nullopt}};
            if (r.measured) {
                r.numbers[1].second = number;
                r.value = value;
                r.held = holds(number, c.op, c.limit);
                r.message = c.figure;
                r.message.append(" ").append(value).append(" ").append(r.units);
                r.message.append(", ").append(required);
            } else {
                r.message = c.figure + " not measured, " + required;
            }
            results[i].push_back(std::move(r));
        }
    }
    // The pointers go into criteria and stay valid only while that vector is unchanged.
    for (size_t k = 0; unused != nullptr && k < criteria.size(); ++k) {
        if (!applied[k]) {
            unused->push_back(&criteria[k]);
        }
    }
    return results;
}

}  // namespace kra_report
