// Model description shared by the stand-in library and the golden tool, so both
// compute outputs with the very same code.
#ifndef KRA_STANDIN_MODEL_H
#define KRA_STANDIN_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kra {

// Every exported function, in a fixed order; the index keys the call counters.
enum class Fn : int {
    InitContext,
    DeinitContext,
    GetErrorMessage,
    Ioctl,
    LoadGraph,
    UnloadGraph,
    GetTensorCount,
    GetTensorDescriptor,
    CreateJob,
    ConfigJob,
    CleanJob,
    LoadTensor,
    JobInferSync,
    GetTensor,
    Count
};
constexpr int kFnCount = static_cast<int>(Fn::Count);

const char* fn_name(Fn fn);

constexpr uint32_t kMaxTensorSize = 256u * 1024u * 1024u;
constexpr size_t kMaxTensors = 4096;
constexpr uint32_t kMaxDelayUs = 60u * 1000u * 1000u;
constexpr size_t kMaxVersionLen = 15;
// NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant that fits 32 bits
constexpr size_t kMaxModelFileSize = 16u * 1024u * 1024u;

enum class Op { Copy, Xor, Add, Fill, Sum, Iota };

struct OutputDef {
    uint32_t size = 0;
    Op op = Op::Fill;
    uint32_t input = 0;  // Copy, Xor, Add
    uint8_t byte = 0;    // Xor, Add, Fill
    int line = 0;
};

struct FaultRule {
    Fn fn = Fn::InitContext;
    bool has_cmd = false;  // kra_ioctl@CMD: counts only calls with that command
    uint32_t cmd = 0;
    uint64_t nth = 0;  // 1-based
    uint32_t status = 0;
    bool hang = false;  // the call blocks until the process is killed
};

struct CorruptRule {
    uint32_t output = 0;
    uint64_t frame = 0;
    std::vector<uint32_t> offsets;  // sorted, unique
    bool always = false;
    int line = 0;
};

// One frame's inference takes this much longer than delay_us.
struct SlowRule {
    uint64_t frame = 0;
    uint32_t extra_us = 0;
};

struct Model {
    std::string umd_version = "standin-umd";
    std::string kmd_version = "standin-kmd";
    uint32_t build_version = 0;
    uint32_t delay_us = 0;
    // What kra_get_tensor_count reports when set, whatever the tensor lists
    // hold: a runtime that claims more tensors than it describes.
    bool has_input_count = false;
    uint32_t input_count = 0;
    bool has_output_count = false;
    uint32_t output_count = 0;
    std::vector<uint32_t> inputs;  // sizes in bytes
    std::vector<OutputDef> outputs;
    std::vector<FaultRule> faults;
    std::vector<CorruptRule> corrupts;
    std::vector<SlowRule> slows;
};

enum class LoadResult { Ok, CannotRead, Malformed };

// A model file: magic line first, then any keyword.
LoadResult load_model_file(const std::string& path, Model& model, std::string& error);
// A fault file: only fault, corrupt and driver-version lines, no magic line.
LoadResult load_fault_file(const std::string& path, Model& model, std::string& error);
// Same parsers on text already in memory; `name` is what error texts show.
bool parse_model_text(const std::string& name, const std::string& text, Model& model,
                      std::string& error);
bool parse_fault_text(const std::string& name, const std::string& text, Model& model,
                      std::string& error);

// One output's bytes from the inputs' current contents; `out` has rule.size bytes.
void compute_output(const OutputDef& def, const uint8_t* const* inputs, const uint32_t* input_sizes,
                    size_t input_count, uint8_t* out);

}  // namespace kra

#endif
