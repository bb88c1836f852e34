// Writes a model's correct outputs for given input files, using the stand-in's own
// computation, so end-to-end tests have golden files to compare against.
#include "model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: kra_golden MODEL OUT_PREFIX [INPUT_FILE...]\n"
    "       kra_golden --dataset [--force] MODEL DIR\n"
    "       kra_golden --info MODEL\n"
    "Writes OUT_PREFIX<j>.bin for every output j of MODEL. INPUT_FILE k feeds input k:\n"
    "its first <size> bytes are used, missing bytes are zero; inputs without a file are zero.\n"
    "--dataset makes a dataset from DIR, one sub-folder per sample (its name is the\n"
    "sample's) holding in<i>.bin for every input i, each of the input's size: writes\n"
    "golden<j>.bin beside them and the list DIR/list.txt for kra_test --dataset. An\n"
    "existing golden file or list is refused unless --force is given.\n"
    "--info prints one line per tensor: 'input <index> <size>' / 'output <index> <size>'.\n";

bool read_input(const std::string& path, std::vector<uint8_t>& buf) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::cerr << "kra_golden: " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    // The buffer arrives zero-filled at the input's size. A short file stops at end of file, which
    // is not an error here, so missing bytes stay zero and a longer file's extra bytes are
    // ignored. Only a bad stream fails.
    f.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (f.bad()) {
        std::cerr << "kra_golden: " << path << ": read error\n";
        return false;
    }
    return true;
}

bool write_output(const std::string& path, const std::vector<uint8_t>& buf) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (f)
        f.write(reinterpret_cast<const char*>(buf.data()),
                static_cast<std::streamsize>(buf.size()));
    if (f)
        f.close();
    // The stream state covers both the write and the close, including its flush, so a failure in
    // either reports the file.
    if (!f) {
        std::cerr << "kra_golden: cannot write " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

// --- Datasets ---------------------------------------------------------------

constexpr const char kListName[] = "list.txt";

// Every message names its file; the tool stops at the first fault.
int fail(const std::string& message) {
    std::cerr << "kra_golden: " << message << "\n";
    return 1;
}

int fail_errno(const std::string& path, int error) {
    return fail(path + ": " + std::strerror(error));
}

struct Sample {
    std::string name;
    std::string folder;  // DIR/NAME
};

// Why a folder's name cannot be a sample's name in kra_test's list, or "".
std::string name_fault(const std::string& name) {
    // These are the three things kra_test's list parser treats specially: a leading '#' makes a
    // comment, control characters are refused, and commas separate names.
    if (name[0] == '#') {
        return "starts with '#', which makes its line a comment";
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return "holds a control character";
        }
        if (c == ',') {
            return "holds a comma, which separates the list's file names";
        }
    }
    return "";
}

// The sample folders of dir in byte order; hidden entries and plain files are skipped.
int find_samples(const std::string& dir, std::vector<Sample>& samples) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
        return fail_errno(dir, errno);
    }
    int result = 0;
    // readdir returns null both at the end and on error, and only errno tells the two apart. errno
    // is therefore zeroed before the first call and again after each kept entry.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        // This skips ".", ".." and every hidden name.
        if (name[0] == '.') {
            continue;
        }
        std::string folder = dir;
        folder.append("/").append(name);
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0) {
            result = fail_errno(folder, errno);
            break;
        }
        // Plain files, such as a list.txt from an earlier run, are not samples.
        if (!S_ISDIR(status.st_mode)) {
            continue;
        }
        const std::string fault = name_fault(name);
        if (!fault.empty()) {
            std::string message = folder;
            message.append(": the sample's name ").append(fault);
            result = fail(message);
            break;
        }
        samples.push_back({name, folder});
        errno = 0;
    }
    if (result == 0 && errno != 0) {
        result = fail_errno(dir, errno);
    }
    ::closedir(stream);
    if (result == 0 && samples.empty()) {
        return fail(dir + " holds no sample folders (each NAME/ with in0.bin, in1.bin, ...)");
    }
    // std::string compares bytes, so "s10" sorts before "s2". The goldens and the list follow this
    // order.
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.name < b.name; });
    return result;
}

bool exists(const std::string& path) {
    struct stat status {};
    // lstat counts a dangling symbolic link as existing, so its name is refused rather than
    // written through.
    return ::lstat(path.c_str(), &status) == 0;
}

// Exactly buf.size() bytes from a regular file of that size.
int read_exact(const std::string& path, size_t index, std::vector<uint8_t>& buf) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail_errno(path, errno);
    }
    struct stat status {};
    int result = 0;
    if (::fstat(fd, &status) != 0) {
        result = fail_errno(path, errno);
    } else if (!S_ISREG(status.st_mode)) {
        result = fail(path + ": not a regular file");
    } else if (static_cast<unsigned long long>(status.st_size) != buf.size()) {
        result = fail(path + " is " + std::to_string(status.st_size) + " bytes, input " +
                      std::to_string(index) + " has " + std::to_string(buf.size()));
    }
    for (size_t done = 0; result == 0 && done < buf.size();) {
        const ssize_t count = ::read(fd, buf.data() + done, buf.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            // A zero read before the buffer is full means the file shrank after fstat.
            result = count < 0 ? fail_errno(path, errno) : fail(path + ": shorter than it was");
            break;
        }
        done += static_cast<size_t>(count);
    }
    ::close(fd);
    return result;
}

// The files this run made, each first under a hidden temporary name in its
// final folder, so a failure anywhere leaves the folder as it was.
class Staging {
public:
    explicit Staging(bool force) : force_(force) {
        // umask can only be read by setting it, so it is set and restored at once. The files then
        // get the mode a plain creation would give: with umask 022, 0666 & ~022 = 0644, where
        // mkostemp alone makes 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode_ = 0666 & ~mask;
    }
    ~Staging() {
        // Undoes whatever place did not finish: every temporary is removed, and so is each final
        // name this run newly linked.
        for (const Entry& entry : entries_) {
            ::unlink(entry.temp.c_str());
        }
        for (const std::string& path : placed_) {
            ::unlink(path.c_str());
        }
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    int add(const std::string& folder, const std::string& name, const uint8_t* data, size_t size) {
        // A hidden temporary in the target folder keeps the later link or rename within one file
        // system.
        std::string temp = folder + "/." + name + ".XXXXXX";
        const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
        if (fd < 0) {
            return fail("cannot write " + folder + "/" + name + ": " + std::strerror(errno));
        }
        // The entry is recorded before any write, so the destructor removes the temporary even if
        // this add fails.
        entries_.push_back({temp, folder + "/" + name});
        int error = ::fchmod(fd, mode_) == 0 ? 0 : errno;
        for (size_t done = 0; error == 0 && done < size;) {
            const ssize_t count = ::write(fd, data + done, size - done);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                error = count < 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(count);
        }
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        return error == 0
                   ? 0
                   : fail("cannot write " + entries_.back().path + ": " + std::strerror(error));
    }

    // Every file under its own name; without force none replaces a file
    // (link refuses an existing name, even one made since the check).
    int place() {
        for (const Entry& entry : entries_) {
            // With force, an existing file is replaced by rename in one step and its old content
            // is lost. That is why placed_ records only names that were new.
            const bool replaces = force_ && exists(entry.path);
            const bool placed = replaces ? ::rename(entry.temp.c_str(), entry.path.c_str()) == 0
                                         : ::link(entry.temp.c_str(), entry.path.c_str()) == 0;
            if (!placed) {
                const int error = errno;
                return fail("cannot write " + entry.path + ": " + std::strerror(error));
            }
            if (!replaces) {
                placed_.push_back(entry.path);
            }
        }
        // Once every name is placed, the temporaries are removed: a linked one leaves its final
        // name behind, and a renamed one is already gone.
        for (const Entry& entry : entries_) {
            ::unlink(entry.temp.c_str());
        }
        // Clearing both lists leaves the destructor nothing to undo.
        entries_.clear();
        placed_.clear();
        return 0;
    }

private:
    struct Entry {
        std::string temp;
        std::string path;
    };
    bool force_;
    mode_t mode_ = 0644;
    std::vector<Entry> entries_;
    std::vector<std::string> placed_;  // new names to take back on a later failure
};

std::string golden_name(size_t j) {
    return "golden" + std::to_string(j) + ".bin";
}

std::string input_name(size_t i) {
    return "in" + std::to_string(i) + ".bin";
}

int make_dataset(const kra::Model& model, std::string dir, bool force) {
    if (model.inputs.empty() || model.outputs.empty()) {
        return fail("the model has " + std::to_string(model.inputs.size()) + " input(s) and " +
                    std::to_string(model.outputs.size()) +
                    " output(s); a dataset needs at least one of each");
    }
    // Trailing slashes are dropped so joined paths read DIR/NAME. A lone "/" is kept.
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    std::vector<Sample> samples;
    if (find_samples(dir, samples) != 0) {
        return 1;
    }
    const std::string list_path = dir + "/" + kListName;
    // Everything is checked before the first output is computed.
    if (!force && exists(list_path)) {
        return fail(list_path + " exists (--force replaces it)");
    }
    for (const Sample& sample : samples) {
        for (size_t i = 0; i < model.inputs.size(); ++i) {
            if (!exists(sample.folder + "/" + input_name(i))) {
                return fail(sample.folder + "/" + input_name(i) + ": " + std::strerror(ENOENT));
            }
        }
        // An in<N>.bin past the model's last input points to files made for another model, so it
        // is refused.
        if (exists(sample.folder + "/" + input_name(model.inputs.size()))) {
            return fail(sample.folder + "/" + input_name(model.inputs.size()) + ": the model has " +
                        std::to_string(model.inputs.size()) + " input(s)");
        }
        for (size_t j = 0; !force && j < model.outputs.size(); ++j) {
            if (exists(sample.folder + "/" + golden_name(j))) {
                return fail(sample.folder + "/" + golden_name(j) + " exists (--force replaces it)");
            }
        }
    }
    std::vector<std::vector<uint8_t>> in;
    std::vector<const uint8_t*> ptr;
    // The buffers are sized once and reused for every sample. The pointers stay valid because a
    // moved inner vector keeps its storage.
    for (const uint32_t size : model.inputs) {
        in.emplace_back(size, 0);
        ptr.push_back(in.back().data());
    }
    std::vector<std::vector<uint8_t>> out;
    for (const kra::OutputDef& def : model.outputs) {
        out.emplace_back(def.size, 0);
    }
    Staging staging(force);
    // The header begins with '#', which kra_test's list parser skips as a comment.
    std::string list = "# NAME<TAB>INPUTS<TAB>GOLDENS, made by kra_golden\n";
    for (const Sample& sample : samples) {
        std::string inputs, goldens;
        for (size_t i = 0; i < in.size(); ++i) {
            if (read_exact(sample.folder + "/" + input_name(i), i, in[i]) != 0) {
                return 1;
            }
            // Paths are relative to DIR, such as "s1/in0.bin". kra_test prefixes them with the
            // list's own folder, which gives DIR/s1/in0.bin.
            inputs += (i == 0 ? "" : ",") + sample.name + "/" + input_name(i);
        }
        for (size_t j = 0; j < out.size(); ++j) {
            kra::compute_output(model.outputs[j], ptr.data(), model.inputs.data(), ptr.size(),
                                out[j].data());
            // Nothing appears under its final name until place runs.
            if (staging.add(sample.folder, golden_name(j), out[j].data(), out[j].size()) != 0) {
                return 1;
            }
            goldens += (j == 0 ? "" : ",") + sample.name + "/" + golden_name(j);
        }
        list.append(sample.name)
            .append("\t")
            .append(inputs)
            .append("\t")
            .append(goldens)
            .append("\n");
    }
    // The list is staged last and placed with the goldens, so a failure in any add leaves no file
    // of this run behind.
    if (staging.add(dir, kListName, reinterpret_cast<const uint8_t*>(list.data()), list.size()) !=
            0 ||
        staging.place() != 0) {
        return 1;
    }
    std::cout << list_path << ": " << samples.size() << " sample(s), " << model.inputs.size()
              << " input(s) and " << model.outputs.size() << " output(s) each\n";
    return 0;
}

int run_dataset(int argc, char** argv) {
    bool force = false;
    std::vector<const char*> operands;
    // --force may appear anywhere after --dataset. Every other word is an operand, and exactly
    // MODEL and DIR must remain.
    for (int k = 2; k < argc; ++k) {
        if (std::strcmp(argv[k], "--force") == 0) {
            force = true;
        } else {
            operands.push_back(argv[k]);
        }
    }
    if (operands.size() != 2 || operands[1][0] == '\0') {
        std::cerr << kUsage;
        return 2;
    }
    kra::Model model;
    std::string err;
    if (kra::load_model_file(operands[0], model, err) != kra::LoadResult::Ok) {
        return fail(err);
    }
    return make_dataset(model, operands[1], force);
}

int run(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::cout << kUsage;
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--dataset") == 0) {
        return run_dataset(argc, argv);
    }
    const bool info = argc >= 2 && std::strcmp(argv[1], "--info") == 0;
    // --info takes exactly MODEL (argc 3). A plain run needs at least MODEL and OUT_PREFIX.
    if (info ? argc != 3 : argc < 3) {
        std::cerr << kUsage;
        return 2;
    }
    kra::Model model;
    std::string err;
    if (kra::load_model_file(argv[info ? 2 : 1], model, err) != kra::LoadResult::Ok) {
        std::cerr << "kra_golden: " << err << "\n";
        return 1;
    }
    if (info) {
        for (size_t i = 0; i < model.inputs.size(); ++i)
            std::cout << "input " << i << " " << model.inputs[i] << "\n";
        for (size_t j = 0; j < model.outputs.size(); ++j) {
            std::cout << "output " << j << " " << model.outputs[j].size << "\n";
        }
        return 0;
    }
    const std::string prefix = argv[2];
    const size_t files = static_cast<size_t>(argc - 3);
    // Input files start at argv[3]. More files than inputs is a usage error (2), while fewer
    // leaves the remaining inputs zero.
    if (files > model.inputs.size()) {
        std::cerr << "kra_golden: " << files << " input file(s) given but the model has "
                  << model.inputs.size() << " input(s)\n";
        return 2;
    }
    std::vector<std::vector<uint8_t>> in;
    std::vector<const uint8_t*> ptr;
    // Reserving up front keeps the outer vector from reallocating while the pointers are
    // collected.
    in.reserve(model.inputs.size());
    for (size_t i = 0; i < model.inputs.size(); ++i) {
        in.emplace_back(model.inputs[i], 0);
        if (i < files && !read_input(argv[3 + i], in.back()))
            return 1;
        ptr.push_back(in.back().data());
    }
    for (size_t j = 0; j < model.outputs.size(); ++j) {
        std::vector<uint8_t> out(model.outputs[j].size);
        kra::compute_output(model.outputs[j], ptr.data(), model.inputs.data(), ptr.size(),
                            out.data());
        // Output j goes to OUT_PREFIX followed by j and ".bin", so prefix "out/g" gives
        // out/g0.bin, out/g1.bin and so on.
        if (!write_output(prefix + std::to_string(j) + ".bin", out))
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Only std::bad_alloc is caught. Usage errors return 2 and other failures return 1.
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "kra_golden: out of memory\n";
        return 1;
    }
}
