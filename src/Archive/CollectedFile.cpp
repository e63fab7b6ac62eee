// The archive step's file access: plain descriptor reads of collected files, and the archive's
// stdio stream kept beside minizip's handle.
#include "Archive/CollectedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Vellicor {

CollectedFile::~CollectedFile()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CollectedFile::Open(const char* path)
{
    if (path == nullptr || m_fd >= 0)
        return false;
    m_fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (m_fd < 0)
        return false;
    // A folder opens for reading too; its reads fail, an empty one at once.
    char none;
    if (pread(m_fd, &none, 0, 0) < 0) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

bool CollectedFile::ReadAt(void* buffer, int64_t offset, int32_t* count)
{
    if (m_fd < 0 || buffer == nullptr || count == nullptr || *count < 0 || offset < 0)
        return false;
    char* bytes = static_cast<char*>(buffer);
    int32_t done = 0;
    while (done < *count) {
        const ssize_t got = pread(m_fd, bytes + done, static_cast<size_t>(*count - done), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *count = done;
            return false;
        }
        if (got == 0)
            break;
        done += static_cast<int32_t>(got);
        offset += got;
    }
    *count = done;
    return true;
}

namespace {

// minizip's stdio file functions (ioapi's fopen64 family), with the open stream recorded.
voidpf ZCALLBACK OpenStream(voidpf opaque, const void* name, int mode)
{
    const char* fopenMode = nullptr;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        fopenMode = "rb";
    else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
        fopenMode = "r+b";
    else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
        fopenMode = "wb";
    FILE* file = name != nullptr && fopenMode != nullptr
                     ? fopen64(static_cast<const char*>(name), fopenMode)
                     : nullptr;
    static_cast<ZipOutput*>(opaque)->file = file;
    return file;
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buffer, uLong size)
{
    return static_cast<uLong>(fread(buffer, 1, size, static_cast<FILE*>(stream)));
}

uLong ZCALLBACK WriteStream(voidpf, voidpf stream, const void* buffer, uLong size)
{
    return static_cast<uLong>(fwrite(buffer, 1, size, static_cast<FILE*>(stream)));
}

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream)
{
    return static_cast<ZPOS64_T>(ftello64(static_cast<FILE*>(stream)));
}

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    int whence;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR:
        whence = SEEK_CUR;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        whence = SEEK_END;
        break;
    case ZLIB_FILEFUNC_SEEK_SET:
        whence = SEEK_SET;
        break;
    default:
        return -1;
    }
    if (fseeko64(static_cast<FILE*>(stream), static_cast<off64_t>(offset), whence) != 0)
        return -1;
    return 0;
}

int ZCALLBACK CloseStream(voidpf opaque, voidpf stream)
{
    static_cast<ZipOutput*>(opaque)->file = nullptr;
    return fclose(static_cast<FILE*>(stream));
}

int ZCALLBACK StreamError(voidpf, voidpf stream)
{
    return ferror(static_cast<FILE*>(stream));
}

} // namespace

zipFile OpenZipOutput(const char* name, ZipOutput* output)
{
    if (output == nullptr)
        return nullptr;
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenStream;
    functions.zread_file = ReadStream;
    functions.zwrite_file = WriteStream;
    functions.ztell64_file = TellStream;
    functions.zseek64_file = SeekStream;
    functions.zclose_file = CloseStream;
    functions.zerror_file = StreamError;
    functions.opaque = output;
    return zipOpen2_64(name, APPEND_STATUS_CREATE, nullptr, &functions);
}

int64_t WrittenSize(const ZipOutput& output)
{
    if (output.file == nullptr)
        return 0;
    // The descriptor's position is where stdio writes its buffer next; it is put back before
    // stdio sees the stream again.
    const int fd = fileno(output.file);
    const off64_t position = lseek64(fd, 0, SEEK_CUR);
    if (position < 0)
        return 0;
    const off64_t end = lseek64(fd, 0, SEEK_END);
    lseek64(fd, position, SEEK_SET);
    return end < 0 ? 0 : static_cast<int64_t>(end);
}

} // namespace Vellicor
