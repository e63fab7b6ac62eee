// The archive step's access to the files it stores: a collected file read through a plain
// read-only descriptor, without the status query that Kestrave::File::Open makes (the walk has
// already read the file's information), and the archive file written through minizip's own stdio
// functions with its stream kept, so that the size written to the file so far is read from the
// descriptor instead of by a status query of the path.
#pragma once

#include <cstdint>
#include <cstdio>

#include <minizip/zip.h>

namespace Vellicor {

class CollectedFile
{
public:
    CollectedFile() = default;
    ~CollectedFile();
    CollectedFile(const CollectedFile&) = delete;
    CollectedFile& operator=(const CollectedFile&) = delete;

    // False for a path that cannot be opened for reading or names a folder.
    bool Open(const char* path);
    // Reads up to *count bytes at the offset, stopping early only at the end of the file; *count
    // becomes the bytes read. False when a read fails.
    bool ReadAt(void* buffer, int64_t offset, int32_t* count);

private:
    int m_fd = -1;
};

// The archive file's stdio stream, set while minizip has it open.
struct ZipOutput
{
    FILE* file = nullptr;
};

// zipOpen of the name for creation, through minizip's stdio file functions (the same calls in
// the same order as its defaults) that record the stream in `output`, which must outlive the
// handle.
zipFile OpenZipOutput(const char* name, ZipOutput* output);
// The bytes that the archive file holds on disk so far (minizip's and stdio's buffers not
// counted), without moving the stream; 0 when it cannot be told.
int64_t WrittenSize(const ZipOutput& output);

} // namespace Vellicor
