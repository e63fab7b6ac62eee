// The writer lock of an archive's storage file.
#include "Packages/Tesral/Archive/WriterLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Packages/Tesral/Archive/LockDescriptors.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/TesralErrors.h"

namespace System_SFile {

namespace {

// Lets one writer at a time change an archive's storage file, and turns away a writer whose loaded
// header no longer matches the stored one. TakeWriterLock locks a descriptor of its own, compares
// the headers under that lock, then records descriptor and process id in the archive;
// ReleaseWriterLock undoes this. The process id, 0 while no session is claimed, lets
// IsWritingProcess refuse a forked child that inherited the archive's fields.
constexpr uint32_t kSmallestHeader = 32;

const char* StorageName(const Archive* archive)
{
    const System_Tesral::StackedHandle* storage = archive->m_storageHandle;
    return storage != nullptr && storage->name != nullptr && storage->name[0] != 0 ? storage->name
                                                                                   : nullptr;
}

int32_t ThisProcess()
{
    return int32_t(getpid());
}

} // namespace

// The clamp keeps reads and comparisons inside m_headerBytes whatever the size field says: 0 gives
// 32, and a size beyond the buffer gives the buffer's.
uint32_t LoadedHeaderSize(const Archive* archive)
{
    return std::clamp<uint32_t>(archive->m_header.headerSize, kSmallestHeader,
                                uint32_t(sizeof(archive->m_headerBytes)));
}

bool IsLoadedHeader(const Archive* archive, const uint8_t* stored, size_t length)
{
    const uint32_t size = LoadedHeaderSize(archive);
    return length >= size && memcmp(stored, archive->m_headerBytes, size) == 0;
}

bool StoredHeaderUnchanged(const Archive* archive, int descriptor)
{
    uint8_t stored[sizeof(archive->m_headerBytes)];
    const uint32_t size = LoadedHeaderSize(archive);
    // A short read, as from a file cut off inside the header, counts as changed.
    const ssize_t got = pread(descriptor, stored, size, off_t(archive->m_headerOffset));
    return got == ssize_t(size) && IsLoadedHeader(archive, stored, size);
}

// The lock belongs to the open file description, not the process: a second open of the file
// conflicts even within one process. A conflict fails at once instead of waiting.
bool LockForWriting(int descriptor)
{
    // Zeroed start and length cover the whole file, however far it grows.
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return fcntl(descriptor, F_OFD_SETLK, &range) == 0;
}

bool TakeWriterLock(Archive* archive)
{
    const char* name = StorageName(archive);
    // Comes before the m_writerLock test, which a forked child would pass with its inherited
    // number.
    if (!IsWritingProcess(archive, "PrepareArchiveForWrite"))
        return false;
    if (archive->m_writerLock >= 0 || name == nullptr)
        return true;
    const int descriptor = OpenLockDescriptor(name, O_RDWR);
    if (descriptor < 0) {
        // Saved first, since later calls may overwrite errno.
        const int error = errno;
        System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR,
                                         "PrepareArchiveForWrite - archive \"%s\" cannot be "
                                         "opened for writing (%s)",
                                         archive->m_name, strerror(error));
        return false;
    }
    // Lock first, compare second: the other way round, another writer could commit between the two
    // steps.
    const char* reason = nullptr;
    if (!LockForWriting(descriptor))
        reason = "is being changed by another writer";
    else if (!StoredHeaderUnchanged(archive, descriptor))
        reason = "was changed by another writer since it was opened";
    if (reason != nullptr) {
        CloseLockDescriptor(descriptor);
        System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR,
                                         "PrepareArchiveForWrite - archive \"%s\" %s",
                                         archive->m_name, reason);
        return false;
    }
    archive->m_writerLock = descriptor;
    archive->m_writerProcess = ThisProcess();
    return true;
}

void ReleaseWriterLock(Archive* archive)
{
    if (archive->m_writerLock >= 0 && archive->m_writerProcess == ThisProcess()) {
        // Unlocked before it is closed: the lock goes now even if a copy of the descriptor
        // lives on somewhere.
        struct flock range = {};
        range.l_type = F_UNLCK;
        range.l_whence = SEEK_SET;
        fcntl(archive->m_writerLock, F_OFD_SETLK, &range);
        CloseLockDescriptor(archive->m_writerLock);
    }
    // In a forked child the descriptor was closed at the fork, and the session stays its
    // parent's.
    const bool own = archive->m_writerProcess == ThisProcess();
    archive->m_writerLock = -1;
    // While a checkpoint is still locked the process id stays, so forked children remain refused;
    // EndArchiveCheckpoint therefore clears m_checkpointLock before it calls this.
    if (own && archive->m_checkpointLock < 0)
        archive->m_writerProcess = 0;
}

// WriteArchiveCheckpoint calls this once its checkpoint is locked, so the session has an owner
// even without a writer lock.
void ClaimWriteSession(Archive* archive)
{
    archive->m_writerProcess = ThisProcess();
}

bool IsWritingProcess(const Archive* archive, const char* caller)
{
    if (archive->m_writerProcess == 0 || archive->m_writerProcess == ThisProcess())
        return true;
    // A null caller asks quietly, as teardown does, where a child's copy is no error.
    if (caller == nullptr)
        return false;
    System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR,
                                     "%s - archive \"%s\" is being changed by the process that "
                                     "forked this one",
                                     caller, archive->m_name);
    return false;
}

} // namespace System_SFile
