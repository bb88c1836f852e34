/*
 * Reads a log in fixed-size blocks from a file descriptor, splits it at newlines and passes each
 * line to one RunAssembler. A line longer than kMaxLineBytes is never passed on; the assembler
 * only counts it through long_line. A LAVA target entry is unwrapped, and each newline-separated
 * piece of its decoded message becomes a line of its own. read_log_file opens a path, with "-"
 * meaning standard input, and read_logs feeds every path into a single assembler in the given
 * order before taking its totals and finished runs.
 */
#include "kra_report/reader.h"

#include "kra_report/lava_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kra_report {

namespace {

// A LAVA log's target entry stands for the board's line(s) it holds.
void feed_line(RunAssembler& assembler, std::string_view line, std::string& scratch) {
    // Any line that is not a target entry, whatever unwrap_lava_line decided, is passed on whole.
    if (unwrap_lava_line(line, scratch) != LavaLine::Target) {
        assembler.line(line);
        return;
    }
    std::string_view text = scratch;
    // Each piece up to a '\n' is one line, and so is the last piece, even when empty. For example,
    // a decoded "a\nb" gives the lines "a" and "b".
    for (;;) {
        const size_t nl = text.find('\n');
        assembler.line(text.substr(0, nl));
        if (nl == std::string_view::npos) {
            return;
        }
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

// begin_file comes first so that line numbers restart for this name. Returns false only on a read
// error other than EINTR; lines fed before that error stay in the assembler.
bool read_log_fd(int fd, const std::string& name, RunAssembler& assembler, std::string* error) {
    constexpr size_t kBlock = size_t{256} * 1024;
    // A block plus room for one kept line piece in front of it.
    std::unique_ptr<char[]> buffer(new char[kBlock + kMaxLineBytes]);
    size_t kept = 0;        // bytes of an unfinished line at the buffer's start
    bool skipping = false;  // inside a line already too long
    std::string scratch;    // a LAVA entry's decoded message
    assembler.begin_file(name);
    for (;;) {
        // Reading in after the kept bytes makes a line split across two reads contiguous in the
        // buffer.
        const ssize_t got = ::read(fd, buffer.get() + kept, kBlock);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // errno is saved before the string operations that follow, which may change it.
            const int saved = errno;
            if (error != nullptr) {
                *error = name + ": read failed: " + std::strerror(saved);
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        const char* data = buffer.get();
        const size_t end = kept + static_cast<size_t>(got);
        size_t start = 0;
        // The search resumes at kept because the kept bytes are a tail already known to hold no
        // newline.
        size_t pos = kept;
        for (;;) {
            const void* nl = std::memchr(data + pos, '\n', end - pos);
            if (nl == nullptr) {
                break;
            }
            const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - data);
            // This newline ends a line whose head was already counted as long, so it is closed
            // without being counted again.
            if (skipping) {
                skipping = false;
            } else if (at - start > kMaxLineBytes) {
                // The limit holds wherever the line falls in a block.
                assembler.long_line();
            } else {
                feed_line(assembler, std::string_view(data + start, at - start), scratch);
            }
            start = at + 1;
            pos = start;
        }
        // The unterminated tail is carried into the next read. A tail already over the limit is
        // counted now and skipped up to its newline, so the buffer never has to grow.
        size_t rest = end - start;
        if (skipping) {
            rest = 0;
        } else if (rest > kMaxLineBytes) {
            assembler.long_line();
            skipping = true;
            rest = 0;
        }
        // memmove, because the tail and the buffer's start can overlap.
        std::memmove(buffer.get(), data + start, rest);
        kept = rest;
    }
    // A last line without its line end (a capture cut short) still counts.
    if (kept > 0 && !skipping) {
        feed_line(assembler, std::string_view(buffer.get(), kept), scratch);
    }
    return true;
}

bool read_log_file(const std::string& path, RunAssembler& assembler, std::string* error) {
    // Standard input is fd 0 and is not closed here.
    if (path == "-") {
        return read_log_fd(0, "-", assembler, error);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int saved = errno;
        if (error != nullptr) {
            *error = path + ": cannot open: " + std::strerror(saved);
        }
        return false;
    }
    struct stat st {};
    // A failed fstat is not treated as an error, and the read is attempted anyway. A directory
    // gets its own message instead of a read failure.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        if (error != nullptr) {
            *error = path + ": is a directory";
        }
        return false;
    }
    const bool ok = read_log_fd(fd, path, assembler, error);
    ::close(fd);
    return ok;
}

// The first file that fails stops the loop and leaves input unchanged, which drops the runs of
// earlier files along with the assembler.
bool read_logs(const std::vector<std::string>& paths, bool keep_frames, LogInput& input,
               std::string* error) {
    RunAssembler assembler(keep_frames);
    for (const std::string& path : paths) {
        if (!read_log_file(path, assembler, error)) {
            return false;
        }
    }
    input.totals = assembler.totals();
    input.runs = assembler.finish();
    return true;
}

}  // namespace kra_report
