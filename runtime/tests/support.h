// Helpers shared by the stand-in's unit tests.
#ifndef KRA_STANDIN_TEST_SUPPORT_H
#define KRA_STANDIN_TEST_SUPPORT_H

#include "kra.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kt {

using Bytes = std::vector<uint8_t>;

// A fresh directory, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

bool file_exists(const std::string& path);
std::string read_text(const std::string& path);
Bytes read_bytes(const std::string& path);
void write_bytes(const std::string& path, const Bytes& data);
std::vector<std::string> lines(const std::string& text);

// The text the library gives for a status (null context).
std::string error_text(kra_status_t st);

// A context with one graph of `model_text` and one job.
struct Session {
    kra_ctx_handle_t ctx = nullptr;
    uint64_t graph = 0, job = 0;
    kra_status_t open(const TempDir& dir, const std::string& model_text);
    ~Session();
    Bytes get(kra_tensor_kind_t kind, uint32_t index, uint32_t size);
};

// Scenarios run in a fresh process: call counts and environment variables are
// read per process, so a test cannot control them from inside this one.
using Scenario = std::function<void(const std::vector<std::string>& args)>;
bool register_scenario(const std::string& name, Scenario fn);
int run_scenario_main(const std::string& name, const std::vector<std::string>& args);

struct ChildResult {
    int exit_code = -1;
    std::string out;  // stdout and stderr
};
ChildResult run_scenario(const std::string& name, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env);
ChildResult run_program(const std::vector<std::string>& argv);

}  // namespace kt

#define KT_CAT2(a, b) a##b
#define KT_CAT(a, b) KT_CAT2(a, b)
#define KRA_SCENARIO(name)                                                     \
    static void KT_CAT(scenario_, name)(const std::vector<std::string>& args); \
    static const bool KT_CAT(scenario_reg_, name) =                            \
        kt::register_scenario(#name, KT_CAT(scenario_, name));                 \
    static void KT_CAT(scenario_, name)([[maybe_unused]] const std::vector<std::string>& args)

#endif
