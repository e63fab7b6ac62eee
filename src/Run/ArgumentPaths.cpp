// Command-line paths made absolute against the folder the program was started in.
#include "ArgumentPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FolderWalker.h"

namespace Vellicor::ArgumentPaths {
namespace {

// RememberStartingFolder stores the working directory, or the errno that kept it from being read,
// and Resolve later takes relative arguments against it. Resolve cleans the path as text through
// Tidy, asks the file system only when a ".." remains, then checks existence and length. Without
// the earlier call, absolute arguments still resolve and relative ones fail with the text of
// ENOENT.
std::string g_startingFolder;
int g_startingFolderError = 0;

// The path's parts without "." and empty ones, joined under "/"; *parent set when a ".." is
// among them.
std::string Tidy(const std::string& path, bool* parent)
{
    std::string tidy;
    *parent = false;
    size_t start = 0;
    // The last part ends at the path's size, which puts start one past it and ends the loop.
    // "/a/./b//" gives "/a/b".
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            *parent = *parent || part == "..";
            tidy += '/';
            tidy += part;
        }
        start = end + 1;
    }
    // Nothing is left of "/" or "/.", which both mean the root.
    return tidy.empty() ? "/" : tidy;
}

} // namespace

void RememberStartingFolder()
{
    std::vector<char> buffer(PATH_MAX + 1);
    if (getcwd(buffer.data(), buffer.size())) {
        g_startingFolder = buffer.data();
        g_startingFolderError = 0;
    } else {
        // An empty folder is the mark by which Resolve knows that the starting folder is unknown.
        g_startingFolder.clear();
        g_startingFolderError = errno;
    }
}

bool Resolve(const std::string& argument, std::string* path, std::string* why)
{
    path->clear();
    std::string absolute = argument;
    // An empty argument counts as relative and so names the starting folder itself.
    if (argument.empty() || argument[0] != '/') {
        if (g_startingFolder.empty()) {
            *why = std::string("the folder the program was started in is not known (") +
                   std::strerror(g_startingFolderError ? g_startingFolderError : ENOENT) + ")";
            return false;
        }
        absolute = g_startingFolder + "/" + argument;
    }
    bool parent = false;
    std::string tidy = Tidy(absolute, &parent);
    if (parent) {
        // "sub/.." means what the kernel makes of it, which a link in the path decides.
        char* resolved = realpath(tidy.c_str(), nullptr);
        if (!resolved) {
            *why = std::strerror(errno);
            return false;
        }
        // realpath allocated the result, so it is copied before being freed.
        tidy = resolved;
        std::free(resolved);
    }
    struct stat status;
    // stat follows links, so a link whose target is gone is refused, while a good link stays in
    // the path as typed unless ".." sent it through realpath.
    if (stat(tidy.c_str(), &status) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    // Measured on the tidied path, so dropped separators and "." parts do not count.
    if (tidy.size() > FolderWalker::kLongestPath) {
        *why = "the path is longer than " + std::to_string(FolderWalker::kLongestPath) + " bytes";
        return false;
    }
    *path = tidy;
    return true;
}

} // namespace Vellicor::ArgumentPaths
