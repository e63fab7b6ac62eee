// Streams of the POSIX layer: closing and flushing; and the whole-file loading of the file API
// with the release of its buffers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "System/Debug/Assert.h"
#include "System/Debug/LeakTracking.h"
#include "System/File/File.h"
#include "System/File/FileErrors.h"
#include "System/File/File_PosixInternal.h"
#include "System/Memory/Memory.h"

namespace System_File {

using namespace Kestrave::File;

bool PosixClose(StackedFileRef*, StackRequest* request)
{
    StreamRecord* file = request->stream;
    KESTRAVE_ASSERT(file != NULL);
    if (!file) {
        SetCode(kErrorInvalid);
        return false;
    }
    Kestrave::Debug::UntrackStream(file);
    if (file->filefd >= 0)
        close(file->filefd);
    Kestrave::Memory::Free(file, 0, __FILE__, __LINE__, "StreamRecord");
    return true;
}

bool PosixFlush(StackedFileRef*, StackRequest* request)
{
    StreamRecord* file = request->stream;
    KESTRAVE_ASSERT(file != NULL);
    if (!file) {
        SetCode(kErrorInvalid);
        return false;
    }
    // fsync is Linux's full flush: it returns once the device reports the data stored.
    return fsync(file->filefd) == 0;
}

} // namespace System_File

namespace Kestrave::File {

bool LoadFile(const char* path, char** buffer, int32_t* length, uint32_t mode)
{
    if (buffer)
        *buffer = nullptr;
    StreamRecord* stream = nullptr;
    if (!Open(path, mode | Perm::read | Mode::openExisting, &stream))
        return false;

    bool ok = false;
    FileInfo info{};
    // The buffer holds the data and a NUL; a count is 32-bit, so larger files cannot be loaded.
    if (GetFileInfo(stream, &info) && info.size > 0 && info.size < INT32_MAX) {
        int32_t size = static_cast<int32_t>(info.size);
        char* data = static_cast<char*>(Kestrave::Memory::Allocate(
            static_cast<uint32_t>(size) + 1, 0, __FILE__, __LINE__, "LoadFile"));
        int32_t count = size;
        if (data && ReadAt(stream, data, 0, &count, 0) && count == size) {
            data[size] = '\0';
            if (length)
                *length = size;
            if (buffer)
                *buffer = data;
            else
                Kestrave::Memory::Free(data, 0, __FILE__, __LINE__, "LoadFile");
            ok = true;
        } else if (data) {
            Kestrave::Memory::Free(data, 0, __FILE__, __LINE__, "LoadFile");
        }
    }
    Close(stream);
    return ok;
}

bool FreeFileBuffer(char* buffer)
{
    KESTRAVE_ASSERT(buffer != NULL);
    if (!buffer)
        return false;
    Kestrave::Memory::Free(buffer, 0, __FILE__, __LINE__, "LoadFile");
    return true;
}

} // namespace Kestrave::File
