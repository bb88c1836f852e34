/*
 * Writes an output so that readers see either the old contents or the complete new ones. A missing
 * path, a regular file or a link to one is written to a temporary in the same directory and
 * renamed over the path on commit; devices, FIFOs and the standard streams are written in place.
 * Callers open, write and then commit; the first failure is kept and later writes refuse, and the
 * destructor or a failed commit discards, unlinking any temporary. OutputBuffer batches stream
 * output into OutputFile::write, write_file ties both to a body callback, and open temporaries are
 * recorded in fixed slots so an ending signal removes them.
 */
#include "kra_output/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace kra_output {

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

// The umask can only be read by setting it, so it is set to 0 and restored at once. It gives a new
// file the 0666-less-umask mode that open would have given it.
mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// 1 or 2 when st is the file our standard output or error is open on.
int standard_stream(const struct stat& st) {
    // Comparing device and inode finds the stream's file even when the path names it another way,
    // such as through a link.
    for (const int fd : {1, 2}) {
        struct stat open_file {};
        if (::fstat(fd, &open_file) == 0 && open_file.st_dev == st.st_dev &&
            open_file.st_ino == st.st_ino) {
            return fd;
        }
    }
    return -1;
}

// The temporaries open now, for a signal that ends the process: each is
// removed before the process ends by it. Fixed room, so the handler needs
// no allocation and no lock.
constexpr std::size_t kPendingSlots = 32;
constexpr std::size_t kPendingNameRoom = PATH_MAX + 16;
// used is set with release only after name is written, and the handler reads it with acquire, so
// the handler only sees complete names.
struct PendingTemporary {
    std::atomic<bool> used{false};
    char name[kPendingNameRoom];
};
PendingTemporary pending[kPendingSlots];
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
std::atomic<bool> handlers_installed{false};

// After unlinking, the default action is restored, the signal (blocked while its handler runs) is
// unblocked and raised again. The process then ends by that same signal.
extern "C" void remove_temporaries_and_end(int number) {
    for (PendingTemporary& slot : pending) {
        if (slot.used.load(std::memory_order_acquire)) {
            ::unlink(slot.name);
        }
    }
    static_cast<void>(::signal(number, SIG_DFL));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    static_cast<void>(::raise(number));
}

// Only signals that would end the process as they stand: one the program
// ignores (kra_report takes SIGPIPE as a write error) or handles itself
// stays as it is.
void install_ending_handlers() {
    // exchange makes the installation happen once, at the first temporary noted.
    if (handlers_installed.exchange(true)) {
        return;
    }
    for (const int number : kEndingSignals) {
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO) != 0) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = remove_temporaries_and_end;
        sigemptyset(&action.sa_mask);
        // While the handler runs, every other ending signal is blocked, so a second one cannot
        // interrupt the unlinking.
        for (const int other : kEndingSignals) {
            sigaddset(&action.sa_mask, other);
        }
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
}

// The slot holding name, or kPendingSlots when none was free (or it does not fit).
std::size_t note_pending(const std::string& name) {
    install_ending_handlers();
    // The name and its terminating null must fit. A longer name is still written, but it is not
    // removed on a signal.
    if (name.size() >= kPendingNameRoom) {
        return kPendingSlots;
    }
    // One thread writes the outputs; the handler reads only published slots.
    for (std::size_t i = 0; i < kPendingSlots; ++i) {
        PendingTemporary& slot = pending[i];
        if (!slot.used.load(std::memory_order_relaxed)) {
            std::memcpy(slot.name, name.c_str(), name.size() + 1);
            slot.used.store(true, std::memory_order_release);
            return i;
        }
    }
    return kPendingSlots;
}

void forget_pending(std::size_t index) {
    // kPendingSlots and the member's initial value both mean none.
    if (index < kPendingSlots) {
        pending[index].used.store(false, std::memory_order_release);
    }
}

}  // namespace

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::fail(int error) {
    return fail(std::string(std::strerror(error)));
}

// Only the first reason is kept. Returning false lets callers write "return fail(...)".
bool OutputFile::fail(const std::string& reason) {
    if (!failed_) {
        reason_ = reason;
        failed_ = true;
    }
    return false;
}

// Can run more than once: each step resets its state. Standard output is not closed, because
// owns_fd_ is false for it.
void OutputFile::discard() {
    if (owns_fd_ && fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    owns_fd_ = false;
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    forget_pending(pending_slot_);
    pending_slot_ = kPendingSlots;
}

bool OutputFile::open(const std::string& path) {
    path_ = path;
    // "-" is standard output, written in place and never closed.
    if (path == "-") {
        fd_ = 1;
        in_place_ = true;
        return true;
    }
    struct stat st {};
    // lstat, not stat, so that a symbolic link is seen as a link. A missing path gets a new file
    // with mode 0666 less the umask.
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? open_temporary(path, static_cast<int>(0666 & ~current_umask()))
                               : fail(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0) {
            if (S_ISDIR(target.st_mode)) {
                return fail(EISDIR);
            }
            // /dev/stdout and the like: the stream itself, at its own offset.
            const int stream = S_ISREG(target.st_mode) ? standard_stream(target) : -1;
            if (stream >= 0) {
                // A duplicate numbered 3 or above, closed on exec. It shares the stream's offset,
                // so writes land where the stream stands.
                fd_ = ::fcntl(stream, F_DUPFD_CLOEXEC, 3);
                if (fd_ < 0) {
                    return fail(errno);
                }
                owns_fd_ = true;
                in_place_ = true;
                return true;
            }
            if (!S_ISREG(target.st_mode)) {
                // A link to a device or FIFO is opened through the link; flags 0 lets open follow
                // it.
                return open_in_place(path, 0);
            }
        }
        // A link to a file, or to nothing: the link is replaced, its target left alone.
        return open_temporary(path, static_cast<int>(0666 & ~current_umask()));
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(EISDIR);
    }
    if (S_ISREG(st.st_mode)) {
        // A file its owner made read-only stays as it is.
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
            return fail(errno);
        }
        // The temporary takes the existing file's permission bits, so replacing the file keeps
        // them.
        return open_temporary(path, static_cast<int>(st.st_mode & 07777));
    }
    // Devices, FIFOs and sockets are opened in place. O_NOFOLLOW makes open fail if the path has
    // become a link since lstat.
    return open_in_place(path, O_NOFOLLOW);
}

bool OutputFile::open_in_place(const std::string& path, int flags) {
    // No O_TRUNC: a device or a FIFO cannot be truncated, and need not be.
    fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags);
    if (fd_ < 0) {
        return fail(errno);
    }
    owns_fd_ = true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return fail(errno);
    }
    if (S_ISREG(st.st_mode)) {
        // It became a regular file after the look: written as one, then.
        discard();
        return open_temporary(path, static_cast<int>(st.st_mode & 07777));
    }
    in_place_ = true;
    return true;
}

bool OutputFile::open_temporary(const std::string& path, int mode) {
    const std::size_t slash = path.rfind('/');
    // dir keeps its trailing slash, so the temporary lands in the target's directory, where rename
    // can replace the target.
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = path.substr(dir.size());
    if (base.empty()) {
        return fail(EISDIR);
    }
    // The temporary's name is the target's, cut so the suffix still fits.
    const std::string suffix = ".XXXXXX";
    long name_max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) {
        name_max = NAME_MAX;
    }
    // With name_max 255 and a 300-character base, 248 characters are kept, and the 7-character
    // suffix makes 255. A base such as "out.bin" is kept whole.
    const std::size_t keep =
        std::min(base.size(), static_cast<std::size_t>(std::max<long>(name_max - 7, 1)));
    std::string temp = dir + base.substr(0, keep) + suffix;
    // mkostemp rewrites the XXXXXX in temp itself, so temp_ holds the real name.
    fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ < 0) {
        return fail(errno);
    }
    owns_fd_ = true;
    temp_ = temp;
    // Releases any earlier slot, so one OutputFile never holds two.
    forget_pending(pending_slot_);
    pending_slot_ = note_pending(temp_);
    // mkstemp makes 0600; a file system without modes (vfat) keeps its own.
    (void)::fchmod(fd_, static_cast<mode_t>(mode));
    return true;
}

bool OutputFile::write(const void* data, std::size_t size) {
    // After a failure every write fails too, so commit sees failed_ and discards.
    if (failed_ || fd_ < 0) {
        return fail(EBADF);
    }
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking pipe handed to us: wait until it drains.
                pollfd ready{fd_, POLLOUT, 0};
                // A timeout of -1 waits as long as the pipe stays full.
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) {
                    continue;
                }
            }
            return fail(errno);
        }
        // A write of nothing for a nonzero size would loop forever, so it is taken as an I/O
        // error.
        if (n == 0) {
            return fail(EIO);
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::commit() {
    // Close comes before rename, so a close error fails the commit. The temporary is then
    // discarded and the target keeps its old contents.
    if (!failed_ && owns_fd_ && fd_ >= 0) {
        const int fd = fd_;
        fd_ = -1;
        owns_fd_ = false;
        if (::close(fd) != 0) {
            fail(errno);
        }
    }
    // On success the temporary no longer exists under its own name, so its slot is released and
    // discard will not unlink it.
    if (!failed_ && !temp_.empty()) {
        if (::rename(temp_.c_str(), path_.c_str()) != 0) {
            fail(errno);
        } else {
            temp_.clear();
            forget_pending(pending_slot_);
            pending_slot_ = kPendingSlots;
        }
    }
    if (failed_) {
        discard();
        return false;
    }
    // A descriptor that is not owned, such as standard output, stays open. Clearing fd_ makes
    // later writes fail with EBADF.
    fd_ = -1;
    return true;
}

OutputBuffer::OutputBuffer(OutputFile& file) : file_(file), buffer_(kBufferBytes) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

OutputBuffer::~OutputBuffer() {
    drain();
}

// The put area is reset before writing, so the buffer is empty even when the write fails. Those
// bytes are lost, but the failure stays recorded in the file.
bool OutputBuffer::drain() {
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return size == 0 || file_.write(buffer_.data(), size);
}

OutputBuffer::int_type OutputBuffer::overflow(int_type c) {
    if (!drain()) {
        return traits_type::eof();
    }
    // overflow is called when the buffer is full; after the drain there is room for c.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int OutputBuffer::sync() {
    return drain() ? 0 : -1;
}

std::streamsize OutputBuffer::xsputn(const char* data, std::streamsize size) {
    const auto count = static_cast<std::size_t>(size);
    // If the data fits, it is copied. Otherwise the buffer is drained, and data of at least a
    // whole buffer goes straight to the file. With 60 KiB buffered, a 10 KiB write drains those 60
    // KiB and copies the 10 KiB.
    if (count <= static_cast<std::size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), data, count);
        pbump(static_cast<int>(count));
        return size;
    }
    if (!drain()) {
        // Returning 0 makes the stream set badbit.
        return 0;
    }
    if (count >= buffer_.size()) {
        return file_.write(data, count) ? size : 0;
    }
    std::memcpy(pptr(), data, count);
    pbump(static_cast<int>(count));
    return size;
}

bool flush_checked(std::ostream& stream, std::string& reason) {
    if (stream) {
        // errno is cleared so that a failure which sets no errno is reported as EIO rather than as
        // a stale error.
        errno = 0;
        stream.flush();
    }
    if (!stream) {
        reason = std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

bool write_file(const std::string& path, std::ostream& standard_output,
                const std::function<void(std::ostream&)>& body, std::string& reason) {
    if (path == "-") {
        body(standard_output);
        return flush_checked(standard_output, reason);
    }
    OutputFile file;
    if (!file.open(path)) {
        reason = file.reason();
        return false;
    }
    {
        // The scope ends the buffer before commit, and its destructor drains what remains. A
        // failed write marks the file, so commit reports it.
        OutputBuffer buffer(file);
        std::ostream stream(&buffer);
        body(stream);
        stream.flush();
    }
    // A failed commit has already discarded the temporary, so the path keeps its previous
    // contents.
    if (!file.commit()) {
        reason = file.reason();
        return false;
    }
    return true;
}

bool find_same_file(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                    std::size_t& output, std::size_t& input) {
    // "-" means descriptor 0 as an input and 1 as an output. Only regular files count.
    auto regular = [](const std::string& name, int standard_fd, struct stat& st) {
        const int status = name == "-" ? ::fstat(standard_fd, &st) : ::stat(name.c_str(), &st);
        return status == 0 && S_ISREG(st.st_mode);
    };
    std::vector<struct stat> files;
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        struct stat in {};
        if (regular(inputs[i], 0, in)) {
            files.push_back(in);
            indices.push_back(i);
        }
    }
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        struct stat out {};
        if (!regular(outputs[o], 1, out)) {
            continue;
        }
        // The first output in order that matches is reported, with the first input it matches.
        for (std::size_t k = 0; k < files.size(); ++k) {
            if (out.st_dev == files[k].st_dev && out.st_ino == files[k].st_ino) {
                output = o;
                input = indices[k];
                return true;
            }
        }
    }
    return false;
}

}  // namespace kra_output
