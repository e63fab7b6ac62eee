// The check of a member read against later changes of the archive's storage file.
#include "Packages/Tesral/Members/StaleRead.h"

#include "Packages/Tesral/Archive/WriterLock.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Packages/Tesral/TesralErrors.h"
#include "System/File/FileTypes.h"

namespace System_SFile {

namespace {

// The descriptor of a local, unstreamed storage file; -1 otherwise.
int StorageDescriptor(const Archive* archive)
{
    const System_Tesral::StackedHandle* storage = archive->m_storageHandle;
    if (storage == nullptr || storage->stream == nullptr ||
        System_Tesral::GetStreamingSeam().isStreamed(storage->stream))
        return -1;
    return storage->stream->filefd;
}

// Whether the archive object is in a session of its own (its own writes are then its tables').
bool InOwnSession(Archive* archive)
{
    if (!(archive->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION))
        return false;
    Kestrave::Lock::AutoLock lock(&archive->m_mutex);
    return archive->m_closeCallback != nullptr || archive->m_writerLock >= 0;
}

} // namespace

bool ReadStillCurrent(Archive* archive)
{
    if (archive == nullptr || InOwnSession(archive))
        return true;
    const int descriptor = StorageDescriptor(archive);
    if (descriptor < 0)
        return true;
    // Checked after the read: a session that began before the read's bytes were taken has
    // marked the header by then, one that committed has written another.
    const bool current = StoredHeaderUnchanged(archive, descriptor);
    if (!current)
        System_Tesral::ReportErrorFormat(
            Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR,
            "SFileReadFile - archive \"%s\" was changed by another writer since it was opened",
            archive->m_name);
    return current;
}

} // namespace System_SFile
