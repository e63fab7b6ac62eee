// The archive file's descriptor with its write buffer, and minizip's file functions over it.
#include "Archive/ZipOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "Platform/Durable/Durable.h"

namespace Vellicor {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kLocatorSignature = 0x07064b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64Size = 56;
constexpr size_t kLocatorSize = 20;
// The version of the format that holds the 64-bit records.
constexpr uint16_t kVersion64 = 45;

uint32_t Get32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t Get16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Little-endian fields, one after another.
class Fields
{
public:
    explicit Fields(unsigned char* at) : m_at(at) {}
    Fields& Put(uint64_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            *m_at++ = static_cast<unsigned char>(value >> (8 * i));
        return *this;
    }

private:
    unsigned char* m_at;
};

} // namespace

ZipOutput::~ZipOutput()
{
    if (m_fd >= 0)
        close(m_fd);
    if (m_adopted >= 0)
        close(m_adopted);
}

void ZipOutput::Adopt(int descriptor)
{
    if (m_adopted >= 0)
        close(m_adopted);
    m_adopted = descriptor;
}

bool ZipOutput::Failed() const
{
    errno = m_error;
    return false;
}

bool ZipOutput::Open(const char* name, int mode)
{
    if (name == nullptr || m_fd >= 0)
        return false;
    // The modes of minizip's stdio functions: "rb", "r+b" and "wb".
    int flags = 0;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        flags = O_RDONLY;
    else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
        flags = O_RDWR;
    else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
        flags = O_RDWR | O_CREAT | O_TRUNC;
    else
        return false;
    if ((mode & ZLIB_FILEFUNC_MODE_CREATE) && m_adopted >= 0) {
        m_fd = m_adopted;
        m_adopted = -1;
    } else {
        m_fd = open(name, flags | O_CLOEXEC, 0666);
    }
    if (m_fd < 0)
        return false;
    const off_t end = lseek(m_fd, 0, SEEK_END);
    if (end < 0 || lseek(m_fd, 0, SEEK_SET) != 0) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    m_end = m_written = end;
    m_position = m_bufferStart = 0;
    m_length = 0;
    m_error = 0;
    return true;
}

bool ZipOutput::WriteAt(const char* data, size_t length, int64_t offset)
{
    while (length > 0) {
        const ssize_t done = pwrite(m_fd, data, length, offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            m_error = done < 0 ? errno : EIO;
            return Failed();
        }
        data += done;
        length -= static_cast<size_t>(done);
        offset += done;
        m_written = std::max(m_written, offset);
    }
    return true;
}

bool ZipOutput::Flush()
{
    if (m_error != 0)
        return Failed();
    const size_t length = m_length;
    m_length = 0;
    return length == 0 || WriteAt(m_buffer.get(), length, m_bufferStart);
}

unsigned long ZipOutput::Write(const void* data, unsigned long size)
{
    if (m_fd < 0 || m_error != 0) {
        Failed();
        return 0;
    }
    const char* bytes = static_cast<const char*>(data);
    // Bytes that join or overwrite the buffered ones stay in the buffer.
    const int64_t into = m_position - m_bufferStart;
    if (m_length == 0 || into < 0 || into > static_cast<int64_t>(m_length) ||
        static_cast<size_t>(into) + size > k_bufferSize) {
        if (!Flush())
            return 0;
        if (size >= k_bufferSize) {
            const bool written = WriteAt(bytes, size, m_position);
            m_position += written ? static_cast<int64_t>(size) : 0;
            m_end = std::max(m_end, m_position);
            return written ? size : 0;
        }
        m_bufferStart = m_position;
    }
    if (!m_buffer)
        m_buffer.reset(new char[k_bufferSize]);
    const size_t at = static_cast<size_t>(m_position - m_bufferStart);
    std::memcpy(m_buffer.get() + at, bytes, size);
    m_length = std::max(m_length, at + size);
    m_position += static_cast<int64_t>(size);
    m_end = std::max(m_end, m_position);
    return size;
}

unsigned long ZipOutput::Read(void* buffer, unsigned long size)
{
    if (m_fd < 0 || !Flush())
        return 0;
    unsigned long done = 0;
    while (done < size) {
        const ssize_t got = pread(m_fd, static_cast<char*>(buffer) + done, size - done, m_position);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<unsigned long>(got);
        m_position += got;
    }
    return done;
}

long ZipOutput::Seek(uint64_t offset, int origin)
{
    if (m_fd < 0)
        return -1;
    int64_t target;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR:
        target = m_position + static_cast<int64_t>(offset);
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        target = m_end + static_cast<int64_t>(offset);
        break;
    case ZLIB_FILEFUNC_SEEK_SET:
        target = static_cast<int64_t>(offset);
        break;
    default:
        return -1;
    }
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    m_position = target;
    // Back at the end an entry is complete: the file then holds all of it.
    if (target == m_end && !Flush())
        return -1;
    return 0;
}

void ZipOutput::ExpectDirectory(uint64_t entries, unsigned system)
{
    m_directory = m_end;
    m_entries = entries;
    m_system = system;
}

bool ZipOutput::FinishEndRecords()
{
    if (m_directory < 0 || m_error != 0 || !Flush())
        return false;
    const int64_t directory = m_directory;
    m_directory = -1;
    // The end record minizip wrote (without a comment) closes the file.
    const int64_t end = m_end - static_cast<int64_t>(kEndSize);
    unsigned char record[kEndSize];
    if (end < directory || pread(m_fd, record, kEndSize, end) != static_cast<ssize_t>(kEndSize) ||
        Get32(record) != kEndSignature || Get16(record + 20) != 0)
        return true;
    if (!RestoreMadeBy(directory, end))
        return false;
    const uint64_t size = static_cast<uint64_t>(end - directory);
    const bool needed = m_entries > 0xFFFF || static_cast<uint64_t>(directory) >= 0xFFFFFFFF ||
                        static_cast<uint64_t>(end) >= 0xFFFFFFFF;
    if (!needed)
        return true;
    // Records minizip wrote itself stand between the directory and the end record.
    unsigned char locator[kLocatorSize];
    if (end - directory >= static_cast<int64_t>(kLocatorSize + kEnd64Size) &&
        pread(m_fd, locator, kLocatorSize, end - static_cast<int64_t>(kLocatorSize)) ==
            static_cast<ssize_t>(kLocatorSize) &&
        Get32(locator) == kLocatorSignature)
        return true;
    // An end record that does not describe this directory is left as it is.
    if (Get32(record + 16) != static_cast<uint32_t>(directory) && Get32(record + 16) != 0xFFFFFFFF)
        return true;

    unsigned char tail[kEnd64Size + kLocatorSize + kEndSize];
    Fields(tail)
        .Put(kEnd64Signature, 4)
        .Put(kEnd64Size - 12, 8) // the record's size after this field
        .Put(kVersion64, 2)      // made by
        .Put(kVersion64, 2)      // needed to read
        .Put(0, 4)               // this disk
        .Put(0, 4)               // the disk the directory starts on
        .Put(m_entries, 8)       // entries on this disk
        .Put(m_entries, 8)       // entries in all
        .Put(size, 8)
        .Put(static_cast<uint64_t>(directory), 8);
    Fields(tail + kEnd64Size)
        .Put(kLocatorSignature, 4)
        .Put(0, 4) // the disk of the 64-bit end record
        .Put(static_cast<uint64_t>(end), 8)
        .Put(1, 4); // disks in all
    // The end record's fields that cannot hold their values say so with all bits set.
    Fields(tail + kEnd64Size + kLocatorSize)
        .Put(kEndSignature, 4)
        .Put(0, 2)
        .Put(0, 2)
        .Put(std::min<uint64_t>(m_entries, 0xFFFF), 2)
        .Put(std::min<uint64_t>(m_entries, 0xFFFF), 2)
        .Put(std::min<uint64_t>(size, 0xFFFFFFFF), 4)
        .Put(std::min<uint64_t>(static_cast<uint64_t>(directory), 0xFFFFFFFF), 4)
        .Put(0, 2);
    if (!WriteAt(reinterpret_cast<const char*>(tail), sizeof tail, end))
        return false;
    m_end = m_position = end + static_cast<int64_t>(sizeof tail);
    return true;
}

int ZipOutput::Close()
{
    if (m_fd < 0)
        return -1;
    FinishEndRecords();
    // The archive's bytes are on disk before it takes its name: a power loss must never leave
    // the name over an empty or cut archive.
    if (Flush() && !Platform::Durable::SyncFile(m_fd) && m_error == 0)
        m_error = errno;
    if (close(m_fd) != 0 && m_error == 0)
        m_error = errno;
    m_fd = -1;
    m_buffer.reset();
    if (m_error != 0) {
        Failed();
        return -1;
    }
    return 0;
}

namespace {

ZipOutput& Output(voidpf opaque)
{
    return *static_cast<ZipOutput*>(opaque);
}

voidpf ZCALLBACK OpenStream(voidpf opaque, const void* name, int mode)
{
    return Output(opaque).Open(static_cast<const char*>(name), mode) ? opaque : nullptr;
}

uLong ZCALLBACK ReadStream(voidpf opaque, voidpf, void* buffer, uLong size)
{
    return Output(opaque).Read(buffer, size);
}

uLong ZCALLBACK WriteStream(voidpf opaque, voidpf, const void* buffer, uLong size)
{
    return Output(opaque).Write(buffer, size);
}

ZPOS64_T ZCALLBACK TellStream(voidpf opaque, voidpf)
{
    return Output(opaque).Tell();
}

long ZCALLBACK SeekStream(voidpf opaque, voidpf, ZPOS64_T offset, int origin)
{
    return Output(opaque).Seek(offset, origin);
}

int ZCALLBACK CloseStream(voidpf opaque, voidpf)
{
    return Output(opaque).Close();
}

int ZCALLBACK StreamError(voidpf opaque, voidpf)
{
    return Output(opaque).Error();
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
    return output.IsOpen() ? output.WrittenSize() : 0;
}

} // namespace Vellicor
