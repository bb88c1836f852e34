// Writes a model's correct outputs for given input files, using the stand-in's own
// computation, so end-to-end tests have golden files to compare against.
#include "model.h"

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
    "       kra_golden --info MODEL\n"
    "Writes OUT_PREFIX<j>.bin for every output j of MODEL. INPUT_FILE k feeds input k:\n"
    "its first <size> bytes are used, missing bytes are zero; inputs without a file are zero.\n"
    "--info prints one line per tensor: 'input <index> <size>' / 'output <index> <size>'.\n";

bool read_input(const std::string& path, std::vector<uint8_t>& buf) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::cerr << "kra_golden: " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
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
    if (!f) {
        std::cerr << "kra_golden: cannot write " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

int run(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::cout << kUsage;
        return 0;
    }
    const bool info = argc >= 2 && std::strcmp(argv[1], "--info") == 0;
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
    if (files > model.inputs.size()) {
        std::cerr << "kra_golden: " << files << " input file(s) given but the model has "
                  << model.inputs.size() << " input(s)\n";
        return 2;
    }
    std::vector<std::vector<uint8_t>> in;
    std::vector<const uint8_t*> ptr;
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
        if (!write_output(prefix + std::to_string(j) + ".bin", out))
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "kra_golden: out of memory\n";
        return 1;
    }
}
