// Internal to the POSIX layer: a caller's path copied for a system call, with every '\\' written
// as '/'. Paths of up to 1023 characters stay in the object; longer ones get a heap copy, so that
// no call ever acts on a cut name.
#pragma once

#include <cstddef>

namespace System_File {

class LocalPath
{
public:
    explicit LocalPath(const char* path);
    ~LocalPath();
    LocalPath(const LocalPath&) = delete;
    LocalPath& operator=(const LocalPath&) = delete;

    // Null when the caller passed no path.
    const char* Get() const { return m_Path; }
    char* Data() { return m_Path; }
    size_t Length() const { return m_Length; }

private:
    char m_Inline[1024];
    char* m_Path = nullptr;
    char* m_Heap = nullptr;
    size_t m_Length = 0;
};

} // namespace System_File
