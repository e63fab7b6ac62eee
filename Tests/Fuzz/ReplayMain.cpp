// Replay of a fuzz corpus without the fuzzer: every regular file named on the command line, or
// found in a folder named there (not below it), goes once through the harness, folders in name
// order. A harness fault ends the program as it would end the fuzzer; a run that found no input
// at all fails, so that a misplaced corpus is not taken for a clean one.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace {

bool ReadWhole(const std::filesystem::path& path, std::string* bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// The inputs the argument names: itself when it is a file, the files in it when it is a folder.
bool CollectInputs(const char* argument, std::vector<std::filesystem::path>* inputs)
{
    std::error_code error;
    const std::filesystem::path path(argument);
    if (std::filesystem::is_regular_file(path, error)) {
        inputs->push_back(path);
        return true;
    }
    if (!std::filesystem::is_directory(path, error)) {
        fprintf(stderr, "%s: no such file or folder\n", argument);
        return false;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        if (entry.is_regular_file(error))
            files.push_back(entry.path());
    if (error) {
        fprintf(stderr, "%s: %s\n", argument, error.message().c_str());
        return false;
    }
    std::sort(files.begin(), files.end());
    inputs->insert(inputs->end(), files.begin(), files.end());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS-FOLDER-OR-FILE...\n", argv[0]);
        return 2;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i)
        if (!CollectInputs(argv[i], &inputs))
            return 1;
    if (inputs.empty()) {
        fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const std::filesystem::path& input : inputs) {
        std::string bytes;
        if (!ReadWhole(input, &bytes)) {
            fprintf(stderr, "%s: cannot read\n", input.c_str());
            return 1;
        }
        // The name first: a fault ends the program, and the last name printed is the input.
        printf("replaying %s (%zu bytes)\n", input.c_str(), bytes.size());
        fflush(stdout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    printf("%zu inputs replayed without a fault\n", inputs.size());
    return 0;
}
