/*
 * Parses a line-based text format into a Model and computes synthetic output tensors from input
 * bytes. The Parser tokenises each line, dispatches on the first word, and appends fields and
 * rules straight into the caller's Model. After the whole text it runs cross-line checks, but only
 * for model text. A fault text skips the 'kra-model 1' header and accepts only fault, corrupt and
 * version lines. load reads a file with size and file-type limits before parsing. compute_output
 * fills one output buffer from an OutputDef, using tiling and eight-byte word helpers for the
 * byte-wise ops.
 */
#include "model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kra {

namespace {

// Each name's position in this table is the numeric Fn value that fault() stores and that
// fn_name() reverses.
const char* const kFnNames[kFnCount] = {
    "kra_init_context",      "kra_deinit_context",
    "kra_get_error_message", "kra_ioctl",
    "kra_load_graph",        "kra_unload_graph",
    "kra_get_tensor_count",  "kra_get_tensor_descriptor",
    "kra_create_job",        "kra_config_job",
    "kra_clean_job",         "kra_load_tensor",
    "kra_job_infer_sync",    "kra_get_tensor",
};

// Tokens come from arbitrary files; keep error texts printable.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (unsigned char ch : s) {
        // Bytes outside printable ASCII become \xHH, so a token holding byte 7 after "ab" renders
        // as 'ab\x07'.
        if (ch >= 0x20 && ch < 0x7f) {
            out += static_cast<char>(ch);
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out + "'";
}

// Accepts decimal, or hex after a 0x/0X prefix, with no sign or spaces; "0x" alone falls back to
// base 10 and fails at 'x', and an empty token fails.
bool parse_number(const std::string& tok, uint64_t max, uint64_t& value) {
    size_t i = 0;
    unsigned base = 10;
    if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == tok.size())
        return false;
    uint64_t v = 0;
    for (; i < tok.size(); ++i) {
        const char ch = tok[i];
        unsigned d;
        if (ch >= '0' && ch <= '9') {
            d = static_cast<unsigned>(ch - '0');
        } else if (base == 16 && ch >= 'a' && ch <= 'f') {
            d = static_cast<unsigned>(ch - 'a' + 10);
        } else if (base == 16 && ch >= 'A' && ch <= 'F') {
            d = static_cast<unsigned>(ch - 'A' + 10);
        } else {
            return false;
        }
        // Rejects the digit before v*base+d can exceed max: with max 255 in base 10, v=25 and d=6
        // gives (255-6)/10=24 < 25, so "256" fails, while d=5 gives 25 and "255" passes.
        if (v > (max - d) / base)
            return false;
        v = v * base + d;
    }
    value = v;
    return true;
}

class Parser {
public:
    Parser(const std::string& name, Model& model, bool fault_file)
        : name_(name), model_(model), fault_file_(fault_file) {}

    // Lines are numbered from 1 for error messages; a trailing newline ends the loop without
    // counting an extra empty line.
    bool run(const std::string& text) {
        int line_no = 0;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            ++line_no;
            line_ = line_no;
            if (!line(text.substr(pos, end - pos)))
                return false;
            pos = end + 1;
        }
        line_ = std::max(line_no, 1);
        if (!fault_file_ && !seen_magic_)
            return fail("missing 'kra-model 1' line");
        // Fault text never runs validate(), so its checks apply only to model text.
        return fault_file_ || validate();
    }

    const std::string& error() const { return error_; }

private:
    bool fail(const std::string& msg) {
        error_ = name_ + ":" + std::to_string(line_) + ": " + msg;
        return false;
    }

    // Parses against the full 64-bit range first so that a malformed token and an out-of-range
    // value get different messages; a value too big for 64 bits counts as malformed.
    bool number(const std::string& tok, const char* what, uint64_t max, uint64_t& v) {
        uint64_t parsed = 0;
        if (!parse_number(tok, UINT64_MAX, parsed))
            return fail("bad number " + quoted(tok) + " for " + what);
        if (parsed > max) {
            return fail(std::string(what) + " " + tok + " out of range (at most " +
                        std::to_string(max) + ")");
        }
        v = parsed;
        return true;
    }

    bool args(const std::vector<std::string>& t, size_t lo, size_t hi, const char* usage) {
        // n counts arguments after the keyword; callers only pass non-empty token lists.
        const size_t n = t.size() - 1;
        if (n < lo || n > hi)
            return fail("'" + t[0] + "' expects " + usage);
        return true;
    }

    // Everything from the first '#' is a comment; tokens are split on space, tab and CR, so CRLF
    // line endings parse the same as LF.
    bool line(std::string text) {
        const size_t hash = text.find('#');
        if (hash != std::string::npos)
            text.resize(hash);
        std::vector<std::string> t;
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r'))
                ++i;
            size_t j = i;
            while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\r')
                ++j;
            if (j > i)
                t.push_back(text.substr(i, j - i));
            i = j;
        }
        if (t.empty())
            return true;
        const std::string& kw = t[0];

        // In model text the first non-blank line must be exactly 'kra-model 1'; later keyword
        // checks are never reached before it.
        if (!fault_file_ && !seen_magic_) {
            if (kw != "kra-model")
                return fail("expected 'kra-model 1' first, got " + quoted(kw));
            if (!args(t, 1, 1, "a version number"))
                return false;
            if (t[1] != "1")
                return fail("unsupported model format version " + quoted(t[1]) + " (only 1)");
            seen_magic_ = true;
            return true;
        }
        if (kw == "fault")
            return fault(t);
        if (kw == "corrupt")
            return corrupt(t);
        // Duplicate checks for the version strings, build_version and delay_us use Parser flags,
        // so they reset on each run, while input_count and output_count use flags stored in the
        // Model and stay set across runs on the same Model.
        if (kw == "umd_version")
            return version(t, model_.umd_version, seen_umd_);
        if (kw == "kmd_version")
            return version(t, model_.kmd_version, seen_kmd_);
        if (fault_file_) {
            return fail(
                "only 'fault', 'corrupt', 'umd_version' and 'kmd_version' lines are allowed here, "
                "got " +
                quoted(kw));
        }
        if (kw == "kra-model")
            return fail("duplicate 'kra-model' line");
        if (kw == "build_version")
            return scalar(t, UINT32_MAX, model_.build_version, seen_build_);
        if (kw == "delay_us")
            return scalar(t, kMaxDelayUs, model_.delay_us, seen_delay_);
        if (kw == "input_count")
            return scalar(t, UINT32_MAX, model_.input_count, model_.has_input_count);
        if (kw == "output_count")
            return scalar(t, UINT32_MAX, model_.output_count, model_.has_output_count);
        if (kw == "slow")
            return slow(t);
        if (kw == "input")
            return input(t);
        if (kw == "output")
            return output(t);
        return fail("unknown keyword " + quoted(kw));
    }

    bool version(const std::vector<std::string>& t, std::string& dst, bool& seen) {
        if (seen)
            return fail("duplicate '" + t[0] + "'");
        if (!args(t, 1, 1, "one word of text"))
            return false;
        if (t[1].size() > kMaxVersionLen) {
            return fail(t[0] + " text " + quoted(t[1]) + " is longer than " +
                        std::to_string(kMaxVersionLen) + " characters");
        }
        dst = t[1];
        seen = true;
        return true;
    }

    // max bounds the value before the cast, so the cast to uint32_t keeps it unchanged whenever
    // max is no larger than UINT32_MAX.
    bool scalar(const std::vector<std::string>& t, uint64_t max, uint32_t& dst, bool& seen) {
        if (seen)
            return fail("duplicate '" + t[0] + "'");
        if (!args(t, 1, 1, "one number"))
            return false;
        uint64_t v = 0;
        if (!number(t[1], t[0].c_str(), max, v))
            return false;
        dst = static_cast<uint32_t>(v);
        seen = true;
        return true;
    }

    bool input(const std::vector<std::string>& t) {
        if (!args(t, 1, 1, "a size in bytes"))
            return false;
        // The count limit is checked before the size is parsed, so a surplus line reports the
        // count even if its size is bad.
        if (model_.inputs.size() >= kMaxTensors)
            return fail("more than " + std::to_string(kMaxTensors) + " inputs");
        uint64_t size = 0;
        if (!number(t[1], "input size", kMaxTensorSize, size))
            return false;
        model_.inputs.push_back(static_cast<uint32_t>(size));
        return true;
    }

    bool output(const std::vector<std::string>& t) {
        // Only the size and op are required here; each op's own argument count is checked by arity
        // below.
        if (t.size() < 3)
            return fail("'output' expects a size and an op");
        if (model_.outputs.size() >= kMaxTensors)
            return fail("more than " + std::to_string(kMaxTensors) + " outputs");
        OutputDef o;
        // The line is kept so that validate() can report a bad input index at this line after the
        // whole file is read.
        o.line = line_;
        uint64_t v = 0;
        if (!number(t[1], "output size", kMaxTensorSize, v))
            return false;
        o.size = static_cast<uint32_t>(v);
        const std::string& op = t[2];
        // n is the number of op arguments, e.g. 'output 16 xor 0 255' has n = 2.
        const size_t n = t.size() - 3;
        auto arity = [&](size_t want, const char* usage) {
            if (n != want)
                return fail("op '" + op + "' expects " + usage);
            return true;
        };
        auto input_arg = [&](const std::string& tok) {
            if (!number(tok, "input index", kMaxTensors - 1, v))
                return false;
            o.input = static_cast<uint32_t>(v);
            return true;
        };
        auto byte_arg = [&](const std::string& tok) {
            if (!number(tok, "byte value", 255, v))
                return false;
            o.byte = static_cast<uint8_t>(v);
            return true;
        };
        // Input indices are checked only against kMaxTensors here; whether the input exists is
        // decided in validate(), since input lines may come later.
        if (op == "copy") {
            o.op = Op::Copy;
            if (!arity(1, "an input index") || !input_arg(t[3]))
                return false;
        } else if (op == "xor" || op == "add") {
            o.op = op == "xor" ? Op::Xor : Op::Add;
            if (!arity(2, "an input index and a byte value") || !input_arg(t[3]) || !byte_arg(t[4]))
                return false;
        } else if (op == "fill") {
            o.op = Op::Fill;
            if (!arity(1, "a byte value") || !byte_arg(t[3]))
                return false;
        } else if (op == "sum" || op == "iota") {
            o.op = op == "sum" ? Op::Sum : Op::Iota;
            if (!arity(0, "no arguments"))
                return false;
        } else {
            return fail("unknown op " + quoted(op));
        }
        model_.outputs.push_back(o);
        return true;
    }

    // Syntax is 'fault NAME[@CMD] N STATUS|hang', e.g. 'fault kra_ioctl@0x10 3 5' matches the
    // third matching ioctl call with command 0x10 and makes it return 5.
    bool fault(const std::vector<std::string>& t) {
        if (!args(t, 3, 3, "a function, a call number and a status"))
            return false;
        FaultRule f;
        std::string fn = t[1];
        const size_t at = fn.find('@');
        if (at != std::string::npos) {
            uint64_t cmd = 0;
            if (!number(fn.substr(at + 1), "ioctl command", UINT32_MAX, cmd))
                return false;
            f.has_cmd = true;
            f.cmd = static_cast<uint32_t>(cmd);
            fn.resize(at);
        }
        int index = -1;
        // Linear lookup over the name table; the matching index becomes the Fn value.
        for (int i = 0; i < kFnCount; ++i) {
            if (fn == kFnNames[i])
                index = i;
        }
        if (index < 0)
            return fail("unknown function " + quoted(fn));
        f.fn = static_cast<Fn>(index);
        if (f.has_cmd && f.fn != Fn::Ioctl)
            return fail("'@command' applies only to kra_ioctl");
        uint64_t v = 0;
        if (!number(t[2], "call number", UINT64_MAX, v))
            return false;
        // Call numbers are 1-based, so 0 is rejected rather than treated as the first call.
        if (v == 0)
            return fail("call number counts from 1");
        f.nth = v;
        if (t[3] == "hang") {
            f.hang = true;
        } else {
            // v is reused here after holding the call number, which was already copied into f.nth.
            if (!number(t[3], "status", UINT32_MAX, v))
                return false;
            if (v == 0)
                return fail("an injected status must not be 0 (success)");
            f.status = static_cast<uint32_t>(v);
        }
        model_.faults.push_back(f);
        return true;
    }

    // Syntax is 'corrupt OUTPUT FRAME OFF[,OFF...] once|always'; an empty item such as in "1,,2"
    // fails as a bad number.
    bool corrupt(const std::vector<std::string>& t) {
        if (!args(t, 4, 4, "an output index, a frame, offsets and 'once' or 'always'"))
            return false;
        CorruptRule c;
        c.line = line_;
        uint64_t v = 0;
        if (!number(t[1], "output index", kMaxTensors - 1, v))
            return false;
        c.output = static_cast<uint32_t>(v);
        if (!number(t[2], "frame", UINT64_MAX, v))
            return false;
        c.frame = v;
        const std::string& list = t[3];
        size_t pos = 0;
        // The loop always pushes at least one offset, so offsets is never empty and validate() can
        // read back().
        while (true) {
            const size_t comma = list.find(',', pos);
            const std::string tok =
                list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (!number(tok, "byte offset", kMaxTensorSize - 1, v))
                return false;
            c.offsets.push_back(static_cast<uint32_t>(v));
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        // Flipping one byte twice would cancel out.
        std::sort(c.offsets.begin(), c.offsets.end());
        // After sorting and removing duplicates, back() is the largest offset, which is all
        // validate() needs to check against the output size.
        c.offsets.erase(std::unique(c.offsets.begin(), c.offsets.end()), c.offsets.end());
        if (t[4] == "always") {
            c.always = true;
        } else if (t[4] != "once") {
            return fail("corrupt mode must be 'once' or 'always', got " + quoted(t[4]));
        }
        model_.corrupts.push_back(std::move(c));
        return true;
    }

    // Syntax is 'slow FRAME MICROSECONDS'; the extra delay is bounded by the same kMaxDelayUs
    // limit as delay_us.
    bool slow(const std::vector<std::string>& t) {
        if (!args(t, 2, 2, "a frame and microseconds"))
            return false;
        SlowRule r;
        uint64_t v = 0;
        if (!number(t[1], "frame", UINT64_MAX, v))
            return false;
        r.frame = v;
        if (!number(t[2], "microseconds", kMaxDelayUs, v))
            return false;
        r.extra_us = static_cast<uint32_t>(v);
        model_.slows.push_back(r);
        return true;
    }

    // Checks that need the whole file (lines may come in any order).
    bool validate() {
        // Only copy, xor and add read an input; fill, sum and iota have no index to check.
        const size_t n_in = model_.inputs.size();
        for (size_t j = 0; j < model_.outputs.size(); ++j) {
            const OutputDef& o = model_.outputs[j];
            if ((o.op == Op::Copy || o.op == Op::Xor || o.op == Op::Add) && o.input >= n_in) {
                // Moves the reported line to the offending output line instead of the end of the
                // file.
                line_ = o.line;
                return fail("output " + std::to_string(j) + " uses input " +
                            std::to_string(o.input) + " but the model has " + std::to_string(n_in) +
                            " input(s)");
            }
        }
        for (const CorruptRule& c : model_.corrupts) {
            line_ = c.line;
            if (c.output >= model_.outputs.size()) {
                return fail("corrupt names output " + std::to_string(c.output) +
                            " but the model has " + std::to_string(model_.outputs.size()) +
                            " output(s)");
            }
            const uint32_t size = model_.outputs[c.output].size;
            if (c.offsets.back() >= size) {
                return fail("corrupt offset " + std::to_string(c.offsets.back()) +
                            " is outside output " + std::to_string(c.output) + " (" +
                            std::to_string(size) + " bytes)");
            }
        }
        return true;
    }

    // name_ is a reference, so the string passed to the constructor must outlive the Parser.
    const std::string& name_;
    Model& model_;
    bool fault_file_;
    int line_ = 0;
    std::string error_;
    bool seen_magic_ = false, seen_umd_ = false, seen_kmd_ = false, seen_build_ = false,
         seen_delay_ = false;
};

// A model is opened without blocking (a FIFO or a device would hang the
// caller) and must be a regular file; the fault file may be a pipe.
bool read_file(const std::string& path, std::string& text, std::string& error, bool model_file) {
    // O_CLOEXEC keeps the descriptor out of child processes; O_NONBLOCK applies only to model
    // files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (model_file ? O_NONBLOCK : 0));
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // If fstat fails, st stays zeroed, so a model file is then rejected as not regular while a
    // fault file is read anyway.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = path + ": " + std::strerror(EISDIR);
        return false;
    }
    if (model_file && !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return false;
    }
    text.clear();
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        // The cap is checked before appending, so text never grows past kMaxModelFileSize even if
        // a single read overshoots it.
        if (text.size() + static_cast<size_t>(n) > kMaxModelFileSize) {
            error = path + ": file larger than " + std::to_string(kMaxModelFileSize) + " bytes";
            ::close(fd);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The parser writes into model as it goes, so on Malformed the Model may already hold some parsed
// fields and rules.
LoadResult load(const std::string& path, Model& model, std::string& error, bool fault_file) {
    std::string text;
    if (!read_file(path, text, error, !fault_file))
        return LoadResult::CannotRead;
    Parser p(path, model, fault_file);
    if (!p.run(text)) {
        error = p.error();
        return LoadResult::Malformed;
    }
    return LoadResult::Ok;
}

// Applies f to `out` in runs of at most `src_size` bytes, so reading
// src[k mod src_size] needs no division per byte.
template <class F>
void tiled(const uint8_t* src, uint32_t src_size, uint8_t* out, uint32_t size, F f) {
    // src_size must be non-zero or off never advances; compute_output skips empty inputs before
    // calling this. Example: src_size 3 and size 8 give runs of 3, 3 and 2 bytes at offsets 0, 3
    // and 6.
    for (uint32_t off = 0; off < size; off += src_size) {
        const uint32_t n = std::min(src_size, size - off);
        f(src, out + off, n);
    }
}

// Eight bytes per step: GCC does not vectorise these byte loops at -O2.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// Bytewise a + b mod 256 in each of the eight lanes, without carries between lanes.
inline uint64_t lane_add(uint64_t a, uint64_t b) {
    // The low seven bits of each lane are added with the high bits masked off, so a carry only
    // reaches that lane's bit 7, and the high bit is then fixed by XOR. Example lane: 0xFF + 0x01
    // gives 0x7F+0x01 = 0x80, then XOR with (0xFF^0x01)&0x80 = 0x80 gives 0x00, as 256 mod 256
    // requires.
    return ((a & ~kHigh) + (b & ~kHigh)) ^ ((a ^ b) & kHigh);
}

// word combines eight source and destination bytes at once and byte handles the tail of fewer than
// eight; memcpy lets the loads and stores be unaligned.
template <class Word, class Byte>
void by_words(const uint8_t* src, uint8_t* dst, uint32_t n, Word word, Byte byte) {
    uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t s, d;
        std::memcpy(&s, src + k, 8);
        std::memcpy(&d, dst + k, 8);
        d = word(s, d);
        std::memcpy(dst + k, &d, 8);
    }
    for (; k < n; ++k)
        dst[k] = byte(src[k], dst[k]);
}

// Holds the bytes 0 to 255 in order, so tiling it makes each output byte its offset mod 256.
struct IotaTable {
    uint8_t bytes[256];
    IotaTable() {
        for (int i = 0; i < 256; ++i)
            bytes[i] = static_cast<uint8_t>(i);
    }
};

}  // namespace

const char* fn_name(Fn fn) {
    const int i = static_cast<int>(fn);
    // An Fn outside the table's range gives "kra_?" instead of reading past the array.
    return i >= 0 && i < kFnCount ? kFnNames[i] : "kra_?";
}

LoadResult load_model_file(const std::string& path, Model& model, std::string& error) {
    return load(path, model, error, false);
}

LoadResult load_fault_file(const std::string& path, Model& model, std::string& error) {
    return load(path, model, error, true);
}

// Same as load_model_file but parses in-memory text, with name used only as the prefix of error
// messages.
bool parse_model_text(const std::string& name, const std::string& text, Model& model,
                      std::string& error) {
    Parser p(name, model, false);
    if (p.run(text))
        return true;
    error = p.error();
    return false;
}

bool parse_fault_text(const std::string& name, const std::string& text, Model& model,
                      std::string& error) {
    Parser p(name, model, true);
    if (p.run(text))
        return true;
    error = p.error();
    return false;
}

// out must hold def.size bytes; the source for input-reading ops is repeated to cover the whole
// output.
void compute_output(const OutputDef& def, const uint8_t* const* inputs, const uint32_t* input_sizes,
                    size_t input_count, uint8_t* out) {
    const uint32_t size = def.size;
    if (size == 0)
        return;
    const uint8_t b = def.byte;
    const bool uses_input = def.op == Op::Copy || def.op == Op::Xor || def.op == Op::Add;
    if (uses_input && (def.input >= input_count || input_sizes[def.input] == 0)) {
        // A missing source byte reads as 0.
        const uint8_t v = def.op == Op::Copy ? 0 : b;
        std::memset(out, v, size);
        return;
    }
    // Repeats b in all eight byte lanes, e.g. b = 0x05 gives 0x0505050505050505.
    const uint64_t wide = b * kOnes;
    switch (def.op) {
        case Op::Copy:
            tiled(inputs[def.input], input_sizes[def.input], out, size,
                  [](const uint8_t* s, uint8_t* d, uint32_t n) { std::memcpy(d, s, n); });
            break;
        case Op::Xor:
            tiled(inputs[def.input], input_sizes[def.input], out, size,
                  [=](const uint8_t* s, uint8_t* d, uint32_t n) {
                      // The xor lambdas ignore the old destination bytes, so each byte of the
                      // output is overwritten from the source.
                      by_words(
                          s, d, n, [=](uint64_t x, uint64_t) { return x ^ wide; },
                          [=](uint8_t x, uint8_t) { return static_cast<uint8_t>(x ^ b); });
                  });
            break;
        case Op::Add:
            tiled(inputs[def.input], input_sizes[def.input], out, size,
                  [=](const uint8_t* s, uint8_t* d, uint32_t n) {
                      by_words(
                          s, d, n, [=](uint64_t x, uint64_t) { return lane_add(x, wide); },
                          [=](uint8_t x, uint8_t) { return static_cast<uint8_t>(x + b); });
                  });
            break;
        case Op::Fill:
            std::memset(out, b, size);
            break;
        case Op::Sum:
            // The output starts at zero and each non-empty input is tiled and added byte by byte
            // mod 256. Example: inputs {1,2} and {10} with size 3 give {1,2,1} + {10,10,10} =
            // {11,12,11}.
            std::memset(out, 0, size);
            for (size_t i = 0; i < input_count; ++i) {
                if (input_sizes[i] == 0)
                    continue;
                tiled(inputs[i], input_sizes[i], out, size,
                      [](const uint8_t* s, uint8_t* d, uint32_t n) {
                          by_words(
                              s, d, n, [](uint64_t x, uint64_t y) { return lane_add(x, y); },
                              [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x + y); });
                      });
            }
            break;
        case Op::Iota: {
            // The table is built once, on the first iota output.
            static const IotaTable table;
            tiled(table.bytes, 256, out, size,
                  [](const uint8_t* s, uint8_t* d, uint32_t n) { std::memcpy(d, s, n); });
            break;
        }
    }
}

}  // namespace kra
