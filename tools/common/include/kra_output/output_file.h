// The output files of kra_report and kra_diff: written so that no file is
// ever destroyed, whatever the name given turns out to be.
//
// A name that exists and is not a regular file (a device, a FIFO, a
// terminal, /dev/stdout, or "-" for standard output) is opened and written
// in place, never truncated. A regular file or a new name is written to a
// temporary beside it and renamed over it when complete: a link at the name
// is replaced, never followed; an existing file keeps its mode, a new one
// gets 0666 less the umask. On failure only that temporary is removed, and
// so it is when SIGINT, SIGTERM, SIGHUP or SIGPIPE ends the process (unless
// the program ignores or handles that signal itself).
#ifndef KRA_OUTPUT_OUTPUT_FILE_H
#define KRA_OUTPUT_OUTPUT_FILE_H

#include <cstddef>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace kra_output {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Without a successful commit: the temporary, if any, is removed.
    ~OutputFile();

    // False with reason() set (the system's error text).
    bool open(const std::string& path);
    // All of size bytes; after the first failure every write fails.
    bool write(const void* data, std::size_t size);
    // Closes, and renames the temporary over the name. False with reason().
    bool commit();

    // The first failure's text, for "cannot write NAME: <reason>".
    const std::string& reason() const { return reason_; }
    bool in_place() const { return in_place_; }
    // The name of the temporary while one is open (empty when in place).
    const std::string& temporary() const { return temp_; }

private:
    bool fail(int error);
    bool fail(const std::string& reason);
    bool open_in_place(const std::string& path, int flags);
    bool open_temporary(const std::string& path, int mode);
    void discard();

    std::string path_;
    std::string temp_;
    std::string reason_;
    int fd_ = -1;
    bool owns_fd_ = false;
    bool in_place_ = false;
    bool failed_ = false;
    // Where the temporary is noted for removal by an ending signal.
    std::size_t pending_slot_ = static_cast<std::size_t>(-1);
};

// A buffered std::streambuf over an OutputFile.
class OutputBuffer : public std::streambuf {
public:
    explicit OutputBuffer(OutputFile& file);
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer() override;

protected:
    int_type overflow(int_type c) override;
    int sync() override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;

private:
    bool drain();

    OutputFile& file_;
    std::vector<char> buffer_;
};

// Writes path with body; "-" goes to standard_output (flushed and checked)
// instead of a file. False with reason set.
bool write_file(const std::string& path, std::ostream& standard_output,
                const std::function<void(std::ostream&)>& body, std::string& reason);

// After writing to a stream such as std::cout: flushes it and, when it has
// failed, the reason (errno as the failed write left it, EIO otherwise).
bool flush_checked(std::ostream& stream, std::string& reason);

// The first output that is the same file (device and inode, links
// followed) as an input: its index in outputs and inputs, or false. "-"
// stands for standard input among the inputs and standard output among the
// outputs. Only regular files are compared: writing to a device or a pipe
// in place destroys nothing.
bool find_same_file(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                    std::size_t& output, std::size_t& input);

}  // namespace kra_output

#endif  // KRA_OUTPUT_OUTPUT_FILE_H
