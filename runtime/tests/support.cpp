#include "support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kt {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the trailing XXXXXX in place,
    // which is why the template is copied into a mutable buffer.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kra_standin_test.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string p = file(name);
    // The temporary stream closes at the end of the statement, so the file is complete when its
    // path is returned. Write errors are not reported.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

bool file_exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::string read_text(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Bytes read_bytes(const std::string& path) {
    const std::string s = read_text(path);
    return Bytes(s.begin(), s.end());
}

void write_bytes(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream ss(text);
    std::string l;
    // getline drops each '\n' and keeps a last line that has none. A final newline adds no empty
    // line, so "a\nb\n" gives two lines.
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

std::string error_text(kra_status_t st) {
    const char* t = nullptr;
    // A nonzero return or a null text pointer both yield "<no text>", because a std::string cannot
    // be built from null.
    if (kra_get_error_message(nullptr, st, &t) != 0 || !t)
        return "<no text>";
    return t;
}

// Each step returns the first nonzero status. ctx may already be set when a later step fails, and
// the destructor deinitializes it either way.
kra_status_t Session::open(const TempDir& dir, const std::string& model_text) {
    const std::string path = dir.write("model.txt", model_text);
    if (kra_status_t st = kra_init_context(&ctx, 0))
        return st;
    if (kra_status_t st = kra_load_graph(ctx, path.c_str(), &graph, nullptr))
        return st;
    kra_job_settings_t settings{};
    kra_job_params_t params{&settings};
    return kra_create_job(ctx, graph, &job, &params);
}

Session::~Session() {
    if (ctx)
        kra_deinit_context(ctx);
}

Bytes Session::get(kra_tensor_kind_t kind, uint32_t index, uint32_t size) {
    // Every byte starts as 0xee, so bytes the call does not write keep that value. A failing call
    // yields an empty vector instead.
    Bytes b(size, 0xee);
    if (kra_get_tensor(ctx, job, kind, index, b.data()) != 0)
        return {};
    return b;
}

namespace {
std::map<std::string, Scenario>& scenarios() {
    // A function-local static is built on first use, so registrations made by static initializers
    // in other files find it ready whatever their order.
    static std::map<std::string, Scenario> m;
    return m;
}

// Cross builds run under qemu-user without a binfmt handler, so a child
// (this binary or the golden tool, both target programs) must be started
// through the same emulator; the build hands its words over, ';'-separated.
std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
#ifdef KRA_TARGET_EMULATOR
    std::stringstream list(KRA_TARGET_EMULATOR);
    std::string word;
    while (std::getline(list, word, ';')) {
        if (!word.empty())
            words.push_back(word);
    }
#endif
    return words;
}

// A fresh emulator given /proc/self/exe would load itself; readlink, which
// qemu-user answers for the emulated program, names the real file.
std::string own_binary() {
    std::vector<char> buf(4096);
    // readlink does not terminate its result, so one byte is kept spare and n bounds the string.
    // On failure the link path itself is used.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return "/proc/self/exe";
    return std::string(buf.data(), static_cast<size_t>(n));
}

ChildResult spawn(const std::vector<std::string>& program_argv,
                  const std::vector<std::pair<std::string, std::string>>& env) {
    ChildResult r;
    TempDir dir;
    const std::string out = dir.file("out.txt");
    std::vector<std::string> argv = emulator_words();
    argv.insert(argv.end(), program_argv.begin(), program_argv.end());
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return r;
    // In the child, _exit(127) ends a failed exec without running destructors, so the parent's
    // TempDir survives.
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::unsetenv("KRA_STANDIN_TRACE");
        ::unsetenv("KRA_STANDIN_FAULTS");
        // The two variables are cleared first so the child sees only what env sets; setenv
        // overwrites existing values.
        for (const auto& kv : env)
            ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137. A
    // failed fork leaves exit_code at -1.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(out);
    return r;
}
}  // namespace

bool register_scenario(const std::string& name, Scenario fn) {
    // Registering a name again replaces the earlier function.
    scenarios()[name] = std::move(fn);
    return true;
}

int run_scenario_main(const std::string& name, const std::vector<std::string>& args) {
    auto it = scenarios().find(name);
    // 3 marks an unknown scenario. A known one returns 0 once its function returns.
    if (it == scenarios().end())
        return 3;
    it->second(args);
    return 0;
}

ChildResult run_scenario(const std::string& name, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> argv{own_binary(), "--scenario", name};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, env);
}

ChildResult run_program(const std::vector<std::string>& argv) {
    return spawn(argv, {});
}

}  // namespace kt
