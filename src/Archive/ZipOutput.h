// The archive file under minizip: minizip's file functions over a descriptor with a write buffer of
// our own. minizip writes each entry's local header, its data, then seeks back into the header to
// put in the CRC-32 and the sizes, and returns to the end. Those seeks land inside the buffer and
// cost no system call; the buffer goes to the file whenever the position returns to the end of the
// archive, so after every closed entry the file on disk holds every byte written so far, as it did
// through stdio (whose seeks flush). The size on disk is known without asking the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <minizip/zip.h>

namespace Vellicor {

class ZipOutput
{
public:
    // Bytes gathered before they are written out at once.
    static constexpr size_t k_bufferSize = 1024 * 1024;

    ZipOutput() = default;
    ~ZipOutput();
    ZipOutput(const ZipOutput&) = delete;
    ZipOutput& operator=(const ZipOutput&) = delete;

    // True between minizip's open and close of the file.
    bool IsOpen() const { return m_fd >= 0; }
    // The bytes the archive file holds on disk (what has been written out of the buffer).
    int64_t WrittenSize() const { return m_written; }

    // Hands over a descriptor of a file created (empty, for reading and writing) by the caller:
    // the next Open for creation takes it instead of opening the name. The output closes it.
    void Adopt(int descriptor);

    // Called before minizip writes the central directory, at the archive's end, for `entries`
    // entries. When the archive needs them (more than 65,535 entries, or a directory that starts
    // or ends 4 GiB or more into the file) and minizip did not write them, Close puts the 64-bit
    // end records in before the end record and marks that record's fields as held there.
    // `system` (the high byte of "version made by") is put back into every directory record
    // where minizip wrote another: it writes MS-DOS 4.5 into the records it gives a 64-bit field.
    void ExpectDirectory(uint64_t entries, unsigned system);

    // minizip's file functions (ioapi's zopen64 family). A failed write out of the buffer fails
    // that call and every later one with the same errno, as a stream's error indicator would.
    bool Open(const char* name, int mode);
    unsigned long Read(void* buffer, unsigned long size);
    unsigned long Write(const void* data, unsigned long size);
    uint64_t Tell() const { return static_cast<uint64_t>(m_position); }
    long Seek(uint64_t offset, int origin);
    int Close();
    int Error() const { return m_error; }

private:
    // Writes the buffer out at its offset; false (with m_error set) when that fails.
    bool Flush();
    // Writes the bytes at the offset, all of them unless a write fails.
    bool WriteAt(const char* data, size_t length, int64_t offset);
    // Sets errno to the kept error and answers false.
    bool Failed() const;
    // The 64-bit end records where ExpectDirectory asked for them; false when a write failed.
    bool FinishEndRecords();
    // Puts m_system back into the directory records between the offsets; false when a read or
    // write failed.
    bool RestoreMadeBy(int64_t directory, int64_t end);

    int m_fd = -1;
    int m_adopted = -1; // the caller's descriptor, until Open takes it
    int m_error = 0;
    std::unique_ptr<char[]> m_buffer;
    size_t m_length = 0;       // bytes used in the buffer
    int64_t m_bufferStart = 0; // the file offset of the buffer's first byte
    int64_t m_position = 0;
    int64_t m_end = 0;        // the archive's size with the buffer counted
    int64_t m_written = 0;    // the file's size on disk
    int64_t m_directory = -1; // where the central directory starts, once ExpectDirectory ran
    uint64_t m_entries = 0;
    unsigned m_system = 0;
};

// zipOpen of the name for creation through the output's file functions (on the adopted descriptor
// when the output has one); the output must outlive the handle.
zipFile OpenZipOutput(const char* name, ZipOutput* output);
// The bytes that the archive file holds on disk so far (minizip's own buffer not counted); 0 when
// it is not open.
int64_t WrittenSize(const ZipOutput& output);

} // namespace Vellicor
