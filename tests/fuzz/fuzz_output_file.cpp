// Fuzzes the companions' output writer: what a name is (new, a file with a
// mode, a link to a file or to nothing, a folder), how long it is and how the
// bytes arrive. After each write the folder must hold exactly the target
// (with the bytes, or as it was after a failure) and the link's victim
// untouched: never a temporary, never a lost file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "kra_output/output_file.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void remove_scratch();

// A plain array, so the exit handler that removes the folder outlives it.
char scratch_name[] = "/tmp/fuzz_output.XXXXXX";

std::string scratch() {
    static const bool made = [] {
        require(::mkdtemp(scratch_name) != nullptr);
        std::atexit(remove_scratch);
        return true;
    }();
    (void)made;
    return scratch_name;
}

std::set<std::string> names() {
    std::set<std::string> found;
    DIR* d = ::opendir(scratch().c_str());
    require(d != nullptr);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            found.insert(name);
        }
    }
    ::closedir(d);
    return found;
}

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

void clean() {
    for (const std::string& name : names()) {
        const std::string path = scratch() + "/" + name;
        if (::unlink(path.c_str()) != 0) {
            require(::rmdir(path.c_str()) == 0);
        }
    }
}

void remove_scratch() {
    clean();
    ::rmdir(scratch().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    clean();
    const int kind = data[0] % 5;
    const mode_t mode = static_cast<mode_t>(0600 | ((data[0] >> 3) & 077));
    const long name_max = ::pathconf(scratch().c_str(), _PC_NAME_MAX);
    const std::size_t name_size = 1 + data[1] % static_cast<std::size_t>(name_max);
    const std::size_t chunk = 1 + data[2] * 521u;  // up to past the buffer's 64 KiB
    const std::string bytes(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::string name(name_size, 't');
    const std::string target = scratch() + "/" + name;
    const std::string victim = scratch() + "/victim";

    std::set<std::string> expected = {name};
    switch (kind) {
        case 1:
            put(target, "old");
            require(::chmod(target.c_str(), mode) == 0);
            break;
        case 2:
            put(victim, "precious");
            require(::symlink("victim", target.c_str()) == 0);
            expected.insert("victim");
            break;
        case 3:
            require(::symlink("nowhere", target.c_str()) == 0);
            break;
        case 4:
            require(::mkdir(target.c_str(), 0755) == 0);
            break;
        default:
            break;
    }

    std::ostringstream unused;
    std::string reason;
    const bool ok = kra_output::write_file(
        target, unused,
        [&](std::ostream& out) {
            for (std::size_t at = 0; at < bytes.size(); at += chunk) {
                out.write(bytes.data() + at,
                          static_cast<std::streamsize>(std::min(chunk, bytes.size() - at)));
                out.put('\0');
            }
        },
        reason);
    require(names() == expected);
    if (kind == 4) {
        require(!ok && reason == "Is a directory");
        return 0;
    }
    require(ok);
    std::string written;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        written += bytes.substr(at, chunk) + '\0';
    }
    require(read(target) == written);
    struct stat st {};
    require(::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    if (kind == 1) {
        require((st.st_mode & 07777) == mode);
    }
    if (kind == 2) {
        require(read(victim) == "precious");
    }
    return 0;
}
