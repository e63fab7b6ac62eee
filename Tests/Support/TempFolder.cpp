// Test helper: temporary folders; see TempFolder.h.
#include "Support/TempFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace TestSupport {
namespace {

// Keeps one folder per TempFolder object: the constructor has mkdtemp make it, the makers put
// entries beneath it, and the destructor deletes the tree. Failed system calls go through Fail,
// which reads errno and so has to run right after them. The std::filesystem calls in the makers
// throw filesystem_error instead, which is a runtime_error too.
[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

// Joins with the path operator, so an absolute second path would replace the root. For "a/b" it
// makes root/a and leaves b to the caller.
std::filesystem::path WithParents(const std::string& root, const std::string& relative)
{
    const std::filesystem::path path = std::filesystem::path(root) / relative;
    std::filesystem::create_directories(path.parent_path());
    return path;
}

} // namespace

std::string TempBase()
{
    const char* base = getenv("TMPDIR");
    return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

TempFolder::TempFolder()
{
    const std::string pattern = TempBase() + "/kestrave-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        Fail("cannot make a folder under " + TempBase());
    m_root = buffer.data();
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // Entries a test made unreadable or unsearchable would stop the removal.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_root, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The walk opens a folder on the increment, after this chmod, so a closed one is entered
        // too. chmod follows links, hence the symlink test: a target elsewhere keeps its mode.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            chmod(it->path().c_str(), 0700);
    }
    chmod(m_root.c_str(), 0700);
    std::filesystem::remove_all(m_root, ignored);
}

std::string TempFolder::File(const std::string& relative, const std::string& content) const
{
    const std::filesystem::path path = WithParents(m_root, relative);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Flushing first lets one check catch a failed open, write or flush.
    if (!file.flush())
        Fail("cannot write " + path.string());
    return path.string();
}

std::string TempFolder::Folder(const std::string& relative) const
{
    const std::filesystem::path path = std::filesystem::path(m_root) / relative;
    std::filesystem::create_directories(path);
    return path.string();
}

std::string TempFolder::Link(const std::string& relative, const std::string& target) const
{
    const std::filesystem::path path = WithParents(m_root, relative);
    if (symlink(target.c_str(), path.c_str()) != 0)
        Fail("cannot link " + path.string());
    return path.string();
}

std::string TempFolder::Fifo(const std::string& relative) const
{
    const std::filesystem::path path = WithParents(m_root, relative);
    if (mkfifo(path.c_str(), 0644) != 0)
        Fail("cannot make the FIFO " + path.string());
    return path.string();
}

} // namespace TestSupport
