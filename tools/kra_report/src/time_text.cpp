/*
 * Rewrites the logger's "date time:micro" stamps as ISO 8601 text and returns an empty string for
 * a stamp that is too short or malformed.
 */
#include "kra_report/report.h"

namespace kra_report {

std::string iso_time(const std::string& stamp) {
    if (stamp.size() < 19) {
        return "";
    }
    std::string iso = stamp.substr(0, 19);
    iso[10] = 'T';
    return iso;
}

std::string iso_time_us(const std::string& stamp) {
    std::string iso = iso_time(stamp);
    if (iso.empty() || stamp.size() == 19) {
        return iso;
    }
    // The logger writes the microseconds without leading zeros.
    const std::string micro = stamp.substr(20);
    if (stamp[19] != ':' || micro.empty() || micro.size() > 6 ||
        micro.find_first_not_of("0123456789") != std::string::npos) {
        return "";
    }
    // Example: a stamp ending ":09:42" gives "09.000042", with the micro digits padded on the left
    // to six.
    return iso + "." + std::string(6 - micro.size(), '0') + micro;
}

std::string run_time_text(const Run& run) {
    std::string text = iso_time(run.start_stamp);
    if (!text.empty()) {
        // Puts the space back for display, giving "date time" with no fraction.
        text[10] = ' ';
    }
    return text;
}

}  // namespace kra_report
