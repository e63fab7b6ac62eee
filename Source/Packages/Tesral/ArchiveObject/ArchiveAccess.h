// The archive's stored positions as the lookups, member opens and "(attributes)" reading use
// them: the archive-relative size, the header position and the user-data area.
#pragma once

#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace System_SFile {

// Bytes from the header to the archive's end.
inline uint64_t ArchiveSize(const Archive* archive)
{
    const int64_t size = archive->m_archiveEnd.load() - archive->m_headerOffset;
    return size > 0 ? uint64_t(size) : 0;
}

inline uint64_t HeaderPosition(const Archive* archive)
{
    return uint64_t(archive->m_headerOffset);
}

inline uint64_t UserDataStart(const Archive* archive)
{
    return uint64_t(archive->m_userDataStart);
}

inline uint64_t UserDataSize(const Archive* archive)
{
    return archive->m_userDataSize;
}

} // namespace System_SFile
