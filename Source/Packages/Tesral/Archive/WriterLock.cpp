// The writer lock of an archive's storage file.
#include "Packages/Tesral/Archive/WriterLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/TesralErrors.h"

namespace System_SFile {

namespace {

constexpr uint32_t kSmallestHeader = 32;

const char* StorageName(const Archive* archive)
{
    const System_Tesral::StackedHandle* storage = archive->m_storageHandle;
    return storage != nullptr && storage->name != nullptr && storage->name[0] != 0 ? storage->name
                                                                                   : nullptr;
}

// Whether the header stored in the file is still the one the archive was read from.
bool HeaderUnchanged(const Archive* archive, int descriptor)
{
    const uint32_t size = std::clamp<uint32_t>(archive->m_header.headerSize, kSmallestHeader,
                                               uint32_t(sizeof(archive->m_headerBytes)));
    uint8_t stored[sizeof(archive->m_headerBytes)];
    const ssize_t got = pread(descriptor, stored, size, off_t(archive->m_headerOffset));
    return got == ssize_t(size) && memcmp(stored, archive->m_headerBytes, size) == 0;
}

} // namespace

bool LockForWriting(int descriptor)
{
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return fcntl(descriptor, F_OFD_SETLK, &range) == 0;
}

bool TakeWriterLock(Archive* archive)
{
    const char* name = StorageName(archive);
    if (archive->m_writerLock >= 0 || name == nullptr)
        return true;
    const int descriptor = open(name, O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        const int error = errno;
        System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR,
                                         "PrepareArchiveForWrite - archive \"%s\" cannot be "
                                         "opened for writing (%s)",
                                         archive->m_name, strerror(error));
        return false;
    }
    const char* reason = nullptr;
    if (!LockForWriting(descriptor))
        reason = "is being changed by another writer";
    else if (!HeaderUnchanged(archive, descriptor))
        reason = "was changed by another writer since it was opened";
    if (reason != nullptr) {
        close(descriptor);
        System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR,
                                         "PrepareArchiveForWrite - archive \"%s\" %s",
                                         archive->m_name, reason);
        return false;
    }
    archive->m_writerLock = descriptor;
    return true;
}

void ReleaseWriterLock(Archive* archive)
{
    if (archive->m_writerLock < 0)
        return;
    close(archive->m_writerLock);
    archive->m_writerLock = -1;
}

} // namespace System_SFile
