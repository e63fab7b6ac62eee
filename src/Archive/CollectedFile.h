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

private:
    int m_fd = -1;
};

} // namespace Vellicor
