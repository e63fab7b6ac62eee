// Walk tool for walk_vs_find.sh: "--make DIR N" generates a tree of N files (folders of ten files,
// ten folders to a group); "DIR" walks it with the folder walker and prints the files found;
// "--sizes DIR" also asks for every file's information and prints the files and their bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Run/FolderWalker.h"
#include "System/File/FileTypes.h"

namespace {

int MakeTree(const char* root, long count)
{
    for (long i = 0; i < count; ++i) {
        const std::filesystem::path folder = std::filesystem::path(root) /
                                             ("group" + std::to_string(i / 100)) /
                                             ("folder" + std::to_string(i / 10 % 10));
        if (i % 10 == 0)
            std::filesystem::create_directories(folder);
        std::ofstream(folder / ("file" + std::to_string(i % 10) + ".log")) << "x";
    }
    return 0;
}

// With sizes, every file's information is asked for, as a collection run does.
int Walk(const char* root, bool sizes)
{
    Vellicor::MessageReporter silent;
    size_t files = 0;
    int64_t bytes = 0;
    Vellicor::FolderWalker walker(silent,
                                  [&](const std::string&, const Vellicor::WalkedFile& file) {
                                      ++files;
                                      if (sizes)
                                          if (const Kestrave::File::FileInfo* info = file.Info())
                                              bytes += info->size;
                                      return true;
                                  });
    if (!walker.QueuePath(root, 0))
        return 1;
    while (walker.HasWork())
        if (!walker.ProcessQueue())
            return 1;
    if (sizes)
        std::printf("%zu %lld\n", files, static_cast<long long>(bytes));
    else
        std::printf("%zu\n", files);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--make") == 0)
        return MakeTree(argv[2], std::atol(argv[3]));
    if (argc == 2)
        return Walk(argv[1], false);
    if (argc == 3 && std::strcmp(argv[1], "--sizes") == 0)
        return Walk(argv[2], true);
    std::fprintf(stderr, "usage: %s --make DIR COUNT | %s [--sizes] DIR\n", argv[0], argv[0]);
    return 2;
}
