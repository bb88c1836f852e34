// For the companions' output tests: device nodes of their own, never the
// machine's /dev.
#ifndef KRA_OUTPUT_TEST_SUPPORT_H
#define KRA_OUTPUT_TEST_SUPPORT_H

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kra_output_test {

// Words that start a program (the words after them) in a private mount
// namespace, with a tmpfs of `size` mounted on dir holding "null" (char 1,3)
// and "full" (char 1,7). `run` is the shell text that starts it ("$@" the
// program and its arguments, "$0" the folder), after `setup`. Afterwards
// "<dir>.after" lists every name in the folder with its type, one a line
// ("full character special file").
inline std::vector<std::string> device_prefix(const std::string& dir, const std::string& setup = "",
                                              const std::string& run = "\"$@\"",
                                              const std::string& size = "64k") {
    const std::string script =
        "mount -t tmpfs -o size=" + size +
        " tmpfs \"$0\" && mknod \"$0/null\" c 1 3 && "
        "mknod \"$0/full\" c 1 7 || exit 99\n" +
        setup + "\n" + run +
        "\ns=$?\n"
        "(cd \"$0\" && ls -A | while read -r f; do stat -c '%n %F' \"$f\"; done) > \"$0.after\"\n"
        "exit $s\n";
    return {"unshare", "-m", "sh", "-c", script, dir};
}

// Whether device_prefix works here (root, or a user namespace, is needed).
inline bool devices_available(const std::string& dir) {
    std::string command;
    for (const std::string& word : device_prefix(dir)) {
        std::string quoted;
        for (const char c : word) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        command += "'" + quoted + "' ";
    }
    return std::system((command + "true >/dev/null 2>&1").c_str()) == 0;
}

// Makes the folder for device_prefix; false (the caller skips) when a private
// mount namespace with device nodes is not permitted here.
inline bool make_device_dir(const std::string& dir) {
    return ::mkdir(dir.c_str(), 0755) == 0 && devices_available(dir);
}

}  // namespace kra_output_test

#endif  // KRA_OUTPUT_TEST_SUPPORT_H
