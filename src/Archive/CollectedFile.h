// The archive step's access to the files it stores: a collected file read through a plain
// read-only descriptor, opened without waiting and kept only when it is a regular file (the file
// may have been replaced by anything since the walk read its information).
#pragma once

#include <cstdint>

namespace Vellicor {

class CollectedFile
{
public:
    CollectedFile() = default;
    ~CollectedFile();
    CollectedFile(const CollectedFile&) = delete;
    CollectedFile& operator=(const CollectedFile&) = delete;

    // False for a path that cannot be opened for reading or names no regular file.
    bool Open(const char* path);
    // Reads up to *count bytes at the offset, stopping early only at the end of the file; *count
    // becomes the bytes read. False when a read fails.
    bool ReadAt(void* buffer, int64_t offset, int32_t* count);
    // The permission bits (0777) of the file opened, 0 before an open.
    uint32_t Permissions() const { return m_permissions; }

private:
    int m_fd = -1;
    uint32_t m_permissions = 0;
};

} // namespace Vellicor
