// Path copies of the POSIX layer: separators turned into '/', heap copies beyond 1023 characters.
#include "System/File/LocalPath.h"

#include <cstring>

#include "System/Memory/Memory.h"

namespace System_File {

// Copies a path into the object's own array, or into a heap block that the destructor frees,
// turning backslashes into '/'. A null path or a failed allocation leaves Get() null and Length()
// 0, so callers test Get() first.
LocalPath::LocalPath(const char* path)
{
    if (!path)
        return;
    m_Length = std::strlen(path);
    // The terminator takes one of the 1024 bytes.
    if (m_Length < sizeof(m_Inline)) {
        m_Path = m_Inline;
    } else {
        m_Heap = static_cast<char*>(Kestrave::Memory::Allocate(static_cast<uint32_t>(m_Length + 1),
                                                               0, __FILE__, __LINE__, "LocalPath"));
        if (!m_Heap) {
            m_Length = 0;
            return;
        }
        m_Path = m_Heap;
    }
    for (size_t i = 0; i < m_Length; ++i)
        m_Path[i] = path[i] == '\\' ? '/' : path[i];
    m_Path[m_Length] = '\0';
}

LocalPath::~LocalPath()
{
    if (m_Heap)
        Kestrave::Memory::Free(m_Heap, 0, __FILE__, __LINE__, "LocalPath");
}

} // namespace System_File
