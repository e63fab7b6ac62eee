// Test helper: a fresh folder under $TMPDIR (else /tmp), removed with everything in it at the end
// of its scope, and small makers of files, folders, links and FIFOs inside it. Only the standard
// library and POSIX: the crash library's tests use it without the core.
#pragma once

#include <string>

namespace TestSupport {

class TempFolder
{
public:
    // Throws std::runtime_error when the folder cannot be made.
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Root() const { return m_root; }
    // The full path of a path relative to the root.
    std::string Path(const std::string& relative) const { return m_root + "/" + relative; }
    // Paths are relative to the root; parents are made as needed. Each returns the full path and
    // throws std::runtime_error when the entry cannot be made.
    std::string File(const std::string& relative, const std::string& content = "x") const;
    std::string Folder(const std::string& relative) const;
    std::string Link(const std::string& relative, const std::string& target) const;
    std::string Fifo(const std::string& relative) const;

private:
    std::string m_root;
};

// The folder temporary entries go to: $TMPDIR when it is set and not empty, else "/tmp".
std::string TempBase();

} // namespace TestSupport
