// Whole-file load, unload and dump.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "helper.h"
#include "test_support.h"
#include "unit_support.h"

namespace {

using kra_test_support::file_exists;
using kra_test_support::file_mode;
using kra_test_support::messages;
using kra_test_support::parse_records;
using kra_test_support::read_file;
using kra_test_support::Record;
using kra_test_support::ScratchDir;
using kra_test_support::write_file;

using kra_test_support::capture_stdout;
using kra_unit_support::ScopedUmask;

// Exactly one Err record, a whole line: its message, or a failure naming the output.
std::string only_error_message(const std::string& out) {
    // Requires exactly one Err record, with the output being that record's line plus a single line
    // end. Otherwise the test fails here and gets an empty string back, so the caller's comparison
    // fails too.
    const std::vector<Record> records = parse_records(out);
    if (records.size() != 1 || records[0].level != "Err" || out != records[0].line + "\n") {
        ADD_FAILURE() << "expected one Err record, got: [" << out << "]";
        return {};
    }
    return records[0].message;
}

// Byte i is the low 8 bits of i * 131 + i / 251. Example: indexes 0, 1 and 2 give 0x00, 0x83 and
// 0x06, so the data holds zeros and high bytes.
std::string pattern_bytes(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    }
    return bytes;
}

// Values that a helper must overwrite or leave alone, told apart from real results.
char sentinel_byte;
// The address of a real byte, which an allocation cannot return. TearDown and the tests use it to
// see whether load_file_helper stored anything in buffer_.
char* const kSentinelBuffer = &sentinel_byte;
// A size the tests compare against to tell whether the helper stored a size.
constexpr unsigned int kSentinelSize = 0xdeadbeefU;

class FileHelpersTest : public testing::Test {
protected:
    // Each test needs the scratch folder.
    void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }

    // Loads path and keeps the output; the buffer is released in TearDown.
    int load(const std::string& path) {
        // Keeps the helper's printed output in out_ and its buffer and size in the fixture's
        // fields.
        int result = 0;
        out_ = capture_stdout([&] { result = load_file_helper(path.c_str(), &buffer_, &size_); });
        return result;
    }

    // Releases whatever load stored, including nullptr after a failed load (unloading nullptr
    // returns 0). Nothing is released while the buffer is still the sentinel.
    void TearDown() override {
        if (buffer_ != kSentinelBuffer) {
            EXPECT_EQ(unload_file_helper(buffer_), 0);
        }
    }

    ScratchDir scratch_;
    char* buffer_ = kSentinelBuffer;
    unsigned int size_ = kSentinelSize;
    std::string out_;
};

// ---------------------------------------------------------------------------
// load_file_helper

struct LoadCase {
    const char* name;
    size_t length;
};

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadFileTest : public FileHelpersTest, public testing::WithParamInterface<LoadCase> {};

// Success means a return of 0, no output, a new non-null buffer even for an empty file, and a size
// and bytes equal to the file's.
TEST_P(LoadFileTest, ReadsFileExactly) {
    const std::string bytes = pattern_bytes(GetParam().length);
    const std::string path = scratch_.file("in.bin");
    write_file(path, bytes);

    ASSERT_EQ(load(path), 0);
    EXPECT_EQ(out_, "");
    ASSERT_NE(buffer_, nullptr);
    ASSERT_NE(buffer_, kSentinelBuffer);
    ASSERT_EQ(size_, bytes.size());
    // Compared with == so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(std::string(buffer_, size_) == bytes) << "contents differ";
}

INSTANTIATE_TEST_SUITE_P(Sizes, LoadFileTest,
                         testing::Values(LoadCase{"Empty", 0}, LoadCase{"OneByte", 1},
                                         LoadCase{"WithZerosAndHighBytes", 4099},
                                         LoadCase{"EightMiB", 8u << 20}),
                         [](const testing::TestParamInfo<LoadCase>& info) {
                             return std::string(info.param.name);
                         });

struct LoadFailure {
    const char* name;
    std::function<std::string(const ScratchDir&)> make;  // returns the path to load
    // "open" is expected when the open step fails, and "load" when a later step fails.
    const char* verb;                                    // "open" or "load"
    int error;
    // True when the helper has already stored the stat size before failing, as it has for a
    // directory.
    bool size_is_st_size;  // false: the size must stay untouched
};

void PrintTo(const LoadFailure& c, std::ostream* os) {
    *os << c.name;
}

class LoadFailureTest : public FileHelpersTest, public testing::WithParamInterface<LoadFailure> {};

// Every failure returns -1, sets the buffer to nullptr, and logs "<verb> file failed: <path>!
// (errno = N)".
TEST_P(LoadFailureTest, LogsAndLeavesNoBuffer) {
    const LoadFailure& c = GetParam();
    const std::string path = c.make(scratch_);
    ASSERT_FALSE(path.empty());

    EXPECT_EQ(load(path), -1);
    EXPECT_EQ(buffer_, nullptr);
    if (c.size_is_st_size) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(size_, static_cast<unsigned int>(status.st_size));
    } else {
        EXPECT_EQ(size_, kSentinelSize);
    }
    EXPECT_EQ(only_error_message(out_), std::string(c.verb) + " file failed: " + path +
                                            "! (errno = " + std::to_string(c.error) + ")");
}

// Returns an empty string when the socket cannot be made or the path is too long for sun_path. The
// bound socket's file stays after the descriptor is closed, so stat finds it but open fails with
// ENXIO.
std::string make_socket(const ScratchDir& scratch) {
    // stat sees the socket, open refuses it: the open step's own failure.
    const std::string path = scratch.file("sock");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof(address.sun_path)) {
        return {};
    }
    // The length check above leaves room for the terminating zero.
    std::strcpy(address.sun_path, path.c_str());
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::close(fd);
    return bound == 0 ? path : std::string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFailureTest,
    testing::Values(LoadFailure{"Missing",
                                [](const ScratchDir& s) { return s.file("missing.bin"); }, "open",
                                ENOENT, false},
                    LoadFailure{"ThroughAFile",
                                [](const ScratchDir& s) {
                                    // A plain file in the middle of the path makes the open fail
                                    // with ENOTDIR.
                                    write_file(s.file("plain"), "x");
                                    return s.file("plain/inner.bin");
                                },
                                "open", ENOTDIR, false},
                    LoadFailure{"Socket", make_socket, "open", ENXIO, false},
                    LoadFailure{"Directory", [](const ScratchDir& s) { return s.path(); }, "load",
                                EISDIR, true}),
    [](const testing::TestParamInfo<LoadFailure>& info) { return std::string(info.param.name); });

// A null path, buffer pointer or size pointer each returns -1 without printing anything or
// touching either output.
TEST_F(FileHelpersTest, LoadWithNullArgumentDoesNothing) {
    const std::string path = scratch_.file("in.bin");
    write_file(path, "abc");
    struct Case {
        const char* name;
        const char* path;
        char** buffer;
        unsigned int* size;
    };
    const Case cases[] = {
        {"path", nullptr, &buffer_, &size_},
        {"buffer", path.c_str(), nullptr, &size_},
        {"size", path.c_str(), &buffer_, nullptr},
    };
    for (const Case& c : cases) {
        int result = 0;
        const std::string out =
            capture_stdout([&] { result = load_file_helper(c.path, c.buffer, c.size); });
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_EQ(out, "") << c.name;
        EXPECT_EQ(buffer_, kSentinelBuffer) << c.name;
        EXPECT_EQ(size_, kSentinelSize) << c.name;
    }
}

class LoadHugeFileTest : public FileHelpersTest, public testing::WithParamInterface<off_t> {};

// ftruncate makes a sparse file of 2^32 or 2^32 + 16 bytes. Cut to 32 bits, these sizes would be 0
// and 16. The load must fail with one "load" error, and buffer_ must be left as nullptr.
TEST_P(LoadHugeFileTest, FailsBeforeAllocating) {
    // Its low 32 bits alone would look like a small, loadable file.
    const std::string path = scratch_.file("huge.bin");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(fd, -1);
    const int truncated = ::ftruncate(fd, GetParam());
    ::close(fd);
    // A file system that limits file size makes ftruncate fail; the case is skipped then.
    if (truncated != 0) {
        GTEST_SKIP() << "no sparse file of that size here (errno " << errno << ")";
    }

    EXPECT_EQ(load(path), -1);
    EXPECT_EQ(buffer_, nullptr);
    EXPECT_EQ(only_error_message(out_), "load file failed: " + path + "! (errno = 27)");
}

INSTANTIATE_TEST_SUITE_P(Sizes, LoadHugeFileTest,
                         testing::Values(off_t{1} << 32, (off_t{1} << 32) + 16),
                         [](const testing::TestParamInfo<off_t>& info) {
                             return "Bytes" + std::to_string(info.param);
                         });

// stat reports more bytes than a read returns for this sysfs file. The helper reads too few bytes
// and reports errno 5, EIO.
TEST_F(FileHelpersTest, LoadOfFileShorterThanItsStatusFailsWithEio) {
    // sysfs reports a whole page for a file that reads back a few bytes.
    const std::string path = "/sys/devices/system/cpu/online";
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 ||
        static_cast<size_t>(status.st_size) <= read_file(path).size()) {
        GTEST_SKIP() << "no short-reading sysfs file here";
    }

    EXPECT_EQ(load(path), -1);
    EXPECT_EQ(buffer_, nullptr);
    EXPECT_EQ(only_error_message(out_), "load file failed: " + path + "! (errno = 5)");
}

TEST(UnloadFileTest, NullBufferGivesZero) {
    EXPECT_EQ(unload_file_helper(nullptr), 0);
}

// ---------------------------------------------------------------------------
// dump_file_helper

struct DumpCase {
    const char* name;
    const char* before;  // nullptr: no file yet
    size_t length;
};

void PrintTo(const DumpCase& c, std::ostream* os) {
    *os << c.name;
}

class DumpFileTest : public FileHelpersTest, public testing::WithParamInterface<DumpCase> {};

// The dump must return 0, print nothing, and leave a file of exactly the given bytes. Any longer
// old contents must be gone.
TEST_P(DumpFileTest, LeavesExactlyTheData) {
    const DumpCase& c = GetParam();
    const std::string path = scratch_.file("out.bin");
    if (c.before != nullptr) {
        write_file(path, c.before);
    }
    // Not const, because the helper takes a char pointer. &bytes[0] is valid even at length 0.
    std::string bytes = pattern_bytes(c.length);

    // -2 shows whether the call ran at all, since the tested results are 0 and -1.
    int result = -2;
    const std::string out = capture_stdout([&] {
        result = dump_file_helper(path.c_str(), &bytes[0], static_cast<unsigned>(c.length));
    });

    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
    ASSERT_TRUE(file_exists(path));
    EXPECT_TRUE(read_file(path) == bytes) << "file holds " << read_file(path).size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpFileTest,
    testing::Values(DumpCase{"EmptyNewFile", nullptr, 0},
                    DumpCase{"EmptiesExistingFile", "old contents", 0},
                    DumpCase{"NewFile", nullptr, 4099},
                    DumpCase{"ShorterOverLonger", "0123456789abcdefghijklmnopqrstuvwxyz", 5},
                    DumpCase{"LongerOverShorter", "xy", 300}),
    [](const testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

// A dump of 8 MiB and 3 bytes is loaded back and compared byte for byte.
TEST_F(FileHelpersTest, LargeFileRoundTrips) {
    const std::string path = scratch_.file("big.bin");
    std::string bytes = pattern_bytes((8u << 20) + 3);
    int dumped = -2;
    const std::string dump_out = capture_stdout([&] {
        dumped = dump_file_helper(path.c_str(), &bytes[0], static_cast<unsigned>(bytes.size()));
    });
    ASSERT_EQ(dumped, 0) << dump_out;

    ASSERT_EQ(load(path), 0) << out_;
    ASSERT_EQ(size_, bytes.size());
    EXPECT_TRUE(std::string(buffer_, size_) == bytes) << "contents differ";
}

TEST_F(FileHelpersTest, CreatedFileModeFollowsUmask) {
    const struct {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0755}, {077, 0700}, {0, 0777}, {0137, 0640}};
    char byte = 'b';
    for (const auto& c : cases) {
        const std::string path = scratch_.file("mode_" + std::to_string(c.mask));
        int result = -2;
        {
            // The umask is put back at the end of this block, before the mode is checked.
            const ScopedUmask mask(c.mask);
            result = dump_file_helper(path.c_str(), &byte, 1);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(file_mode(path), c.mode) << std::oct << "umask 0" << c.mask;
    }
}

struct DumpFailure {
    const char* name;
    std::function<std::string(const ScratchDir&)> make;  // returns the path to dump to
    int error;
};

void PrintTo(const DumpFailure& c, std::ostream* os) {
    *os << c.name;
}

class DumpFailureTest : public FileHelpersTest, public testing::WithParamInterface<DumpFailure> {};

// A create failure logs "create bin file <path> failed (errno = N)" with no '!' at the end, and
// returns -1.
TEST_P(DumpFailureTest, LogsCreateFailureWithoutBang) {
    const DumpFailure& c = GetParam();
    const std::string path = c.make(scratch_);
    char bytes[4] = {1, 2, 3, 4};
    int result = 0;
    const std::string out =
        capture_stdout([&] { result = dump_file_helper(path.c_str(), bytes, sizeof(bytes)); });

    EXPECT_EQ(result, -1);
    EXPECT_EQ(only_error_message(out),
              "create bin file " + path + " failed (errno = " + std::to_string(c.error) + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpFailureTest,
    testing::Values(
        DumpFailure{"MissingDirectory",
                    [](const ScratchDir& s) { return s.file("no_such_dir/out.bin"); }, ENOENT},
        DumpFailure{"PathIsDirectory", [](const ScratchDir& s) { return s.path(); }, EISDIR},
        // /dev/full opens, but a character device cannot take a length: the
        // ftruncate step fails before any write (observed EINVAL).
        DumpFailure{"DevFull", [](const ScratchDir&) { return std::string("/dev/full"); }, EINVAL}),
    [](const testing::TestParamInfo<DumpFailure>& info) { return std::string(info.param.name); });

// The kernel refuses to read from an inaccessible page (EFAULT), which makes
// the write fail after the file's length has been set.
class DumpWriteFailureTest : public FileHelpersTest {
protected:
    // Fills the first page with 'w' and makes the second page inaccessible, so a write from the
    // second page fails with EFAULT.
    void SetUp() override {
        FileHelpersTest::SetUp();
        ASSERT_NE(pages_.mapping(), MAP_FAILED);
        std::memset(pages_.first(), 'w', page_);
        ASSERT_EQ(pages_.protect_second(), 0);
    }

    // Sizes appear in lowercase hex without leading zeros. The run of spaces inside the text must
    // match the helper's message exactly, and done is passed in as ready hex text.
    std::string expected_message(const std::string& path, size_t need, const char* done) const {
        char need_hex[16];
        std::snprintf(need_hex, sizeof(need_hex), "%zx", need);
        return "write bin file " + path + " failed, need to write 0x" + need_hex +
               " bytes,             successfully write 0x" + done + " bytes (errno = 14)";
    }

    kra_unit_support::GuardedPages pages_;
    // Set up after pages_ because members are built in the order they are declared, and this value
    // reads pages_.
    const size_t page_ = pages_.page();
};

// The buffer lies entirely in the inaccessible page, so nothing is written. The written count
// shows as ffffffff, and a second record reports that the file was cut to 0 bytes.
TEST_F(DumpWriteFailureTest, NothingWrittenReportsAllOnes) {
    const std::string path = scratch_.file("out.bin");
    int result = 0;
    const std::string out = capture_stdout([&] {
        result = dump_file_helper(path.c_str(), pages_.second(), static_cast<unsigned>(page_));
    });

    EXPECT_EQ(result, -1);
    EXPECT_EQ(
        messages(parse_records(out)),
        (std::vector<std::string>{"Err: " + expected_message(path, page_, "ffffffff"),
                                  "Err: bin file " + path + " cut to the 0x0 bytes written"}));
    // Cut to what was written: its size tells it from a whole dump.
    EXPECT_EQ(read_file(path), "");
}

// The buffer begins in the readable page and runs into the inaccessible one. The kernel writes the
// first page and then stops, so one page counts as written and the file is cut to that page.
TEST_F(DumpWriteFailureTest, PartialWriteReportsBytesWritten) {
#ifdef KRA_TARGET_EMULATOR
    // qemu-user checks the whole buffer before writing, so nothing is written.
    GTEST_SKIP() << "a partial write cannot be provoked under user-mode emulation";
#endif
    const std::string path = scratch_.file("out.bin");
    int result = 0;
    const std::string out = capture_stdout([&] {
        result = dump_file_helper(path.c_str(), pages_.first(), static_cast<unsigned>(2 * page_));
    });

    char done_hex[16];
    std::snprintf(done_hex, sizeof(done_hex), "%zx", page_);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(messages(parse_records(out)),
              (std::vector<std::string>{
                  "Err: " + expected_message(path, 2 * page_, done_hex),
                  "Err: bin file " + path + " cut to the 0x" + done_hex + " bytes written"}));
    EXPECT_EQ(read_file(path), std::string(page_, 'w'));
}

}  // namespace
