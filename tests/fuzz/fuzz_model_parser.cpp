// Fuzzes the stand-in's text parsers (model file and fault file) and checks
// the outputs of every accepted model against a byte-by-byte reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model.h"

namespace {

const std::string kName = "fuzz.txt";
// Bounds the work of computing one model's outputs.
constexpr uint64_t kComputeBudget = 1u << 20;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// "<name>:<line>: <what>", every byte printable.
void check_error_text(const std::string& error, size_t line_count) {
    require(error.compare(0, kName.size() + 1, kName + ":") == 0);
    size_t i = kName.size() + 1;
    uint64_t line = 0;
    const size_t digits_start = i;
    while (i < error.size() && error[i] >= '0' && error[i] <= '9') {
        line = line * 10 + static_cast<uint64_t>(error[i] - '0');
        ++i;
    }
    require(i > digits_start && line >= 1 && line <= line_count + 1);
    require(error.compare(i, 2, ": ") == 0 && error.size() > i + 2);
    for (unsigned char ch : error) {
        require(ch >= 0x20 && ch < 0x7f);
    }
}

void check_rules(const kra::Model& model) {
    for (const kra::FaultRule& f : model.faults) {
        // Every function can be made to fail, kra_get_error_message too.
        require(static_cast<int>(f.fn) >= 0 && static_cast<int>(f.fn) < kra::kFnCount);
        require(!f.has_cmd || f.fn == kra::Fn::Ioctl);
        // A hang carries no status; a failure carries one that is not success.
        require(f.nth >= 1 && (f.hang ? f.status == 0 : f.status != 0));
    }
    for (const kra::CorruptRule& c : model.corrupts) {
        require(!c.offsets.empty() && c.output < kra::kMaxTensors);
        for (size_t k = 1; k < c.offsets.size(); ++k) {
            require(c.offsets[k - 1] < c.offsets[k]);
        }
    }
}

void check_model(const kra::Model& model) {
    require(model.umd_version.size() <= kra::kMaxVersionLen);
    require(model.kmd_version.size() <= kra::kMaxVersionLen);
    require(model.delay_us <= kra::kMaxDelayUs);
    require(model.inputs.size() <= kra::kMaxTensors && model.outputs.size() <= kra::kMaxTensors);
    for (uint32_t size : model.inputs) {
        require(size <= kra::kMaxTensorSize);
    }
    for (const kra::OutputDef& o : model.outputs) {
        require(o.size <= kra::kMaxTensorSize);
        if (o.op == kra::Op::Copy || o.op == kra::Op::Xor || o.op == kra::Op::Add) {
            require(o.input < model.inputs.size());
        }
    }
    for (const kra::CorruptRule& c : model.corrupts) {
        require(c.output < model.outputs.size());
        require(c.offsets.back() < model.outputs[c.output].size);
    }
    check_rules(model);
}

// The op table of the model format, one byte at a time.
uint8_t reference_byte(const kra::OutputDef& def, const std::vector<std::vector<uint8_t>>& inputs,
                       uint32_t k) {
    auto in = [&](size_t i) -> uint8_t {
        const std::vector<uint8_t>& bytes = inputs[i];
        return bytes.empty() ? 0 : bytes[k % bytes.size()];
    };
    switch (def.op) {
        case kra::Op::Copy:
            return in(def.input);
        case kra::Op::Xor:
            return static_cast<uint8_t>(in(def.input) ^ def.byte);
        case kra::Op::Add:
            return static_cast<uint8_t>(in(def.input) + def.byte);
        case kra::Op::Fill:
            return def.byte;
        case kra::Op::Sum: {
            uint8_t sum = 0;
            for (size_t i = 0; i < inputs.size(); ++i) {
                sum = static_cast<uint8_t>(sum + in(i));
            }
            return sum;
        }
        case kra::Op::Iota:
            return static_cast<uint8_t>(k);
    }
    std::abort();
}

void check_outputs(const kra::Model& model, const uint8_t* data, size_t size) {
    uint64_t work = 0;
    for (uint32_t s : model.inputs) {
        work += s;
    }
    for (const kra::OutputDef& o : model.outputs) {
        work +=
            static_cast<uint64_t>(o.size) * (o.op == kra::Op::Sum ? model.inputs.size() + 1 : 2);
    }
    if (work > kComputeBudget) {
        return;
    }
    // Input bytes from a generator seeded by the fuzz input: every byte value
    // occurs, and a replay sees the same bytes.
    uint64_t state = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) {
        state = (state ^ data[i]) * 0x100000001b3ull;
    }
    state |= 1;
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<const uint8_t*> pointers;
    std::vector<uint32_t> sizes;
    for (uint32_t s : model.inputs) {
        std::vector<uint8_t> bytes(s);
        for (uint8_t& byte : bytes) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<uint8_t>(state >> 56);
        }
        inputs.push_back(std::move(bytes));
    }
    for (const std::vector<uint8_t>& bytes : inputs) {
        // A size-0 input may be a null pointer, as in the library.
        pointers.push_back(bytes.empty() ? nullptr : bytes.data());
        sizes.push_back(static_cast<uint32_t>(bytes.size()));
    }
    for (const kra::OutputDef& o : model.outputs) {
        // Filled with a marker so that bytes the op forgets are caught.
        std::vector<uint8_t> out(o.size, 0xA5);
        kra::compute_output(o, pointers.data(), sizes.data(), inputs.size(),
                            out.empty() ? nullptr : out.data());
        for (uint32_t k = 0; k < o.size; ++k) {
            require(out[k] == reference_byte(o, inputs, k));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t line_count = 0;
    for (char ch : text) {
        line_count += ch == '\n';
    }
    line_count += 1;

    {
        kra::Model model;
        std::string error;
        if (kra::parse_model_text(kName, text, model, error)) {
            require(error.empty());
            check_model(model);
            check_outputs(model, data, size);
        } else {
            check_error_text(error, line_count);
        }
    }
    {
        // Fault-file corrupt lines may name outputs no model has; only the
        // rules' own shape is checked.
        kra::Model model;
        std::string error;
        if (kra::parse_fault_text(kName, text, model, error)) {
            require(error.empty());
            require(model.inputs.empty() && model.outputs.empty());
            check_rules(model);
        } else {
            check_error_text(error, line_count);
        }
    }
    return 0;
}
