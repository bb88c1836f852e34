// LAVA job logs as input: the server's YAML log, lava-run's output (one
// "{"dt": ..., "lvl": ..., "msg": ...}" mapping a line, the server's with a
// leading "- ") and a console capture (the board's lines as they are).
#ifndef KRA_REPORT_LAVA_LOG_H
#define KRA_REPORT_LAVA_LOG_H

#include <string>
#include <string_view>

namespace kra_report {

enum class LavaLine {
    Plain,   // not a LAVA log entry: the line itself is the board's text
    Target,  // a "target" entry: text holds what the board printed
    Other,   // any other LAVA entry (the dispatcher's own, results, ...)
};

// Classifies one line (without its "\n") and, for a target entry, decodes
// its message (a YAML double-quoted scalar) into text as UTF-8.
LavaLine unwrap_lava_line(std::string_view line, std::string& text);

}  // namespace kra_report

#endif  // KRA_REPORT_LAVA_LOG_H
