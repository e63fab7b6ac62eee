// The scoped archive reference and lock.
#include "Packages/Tesral/ArchiveLock.h"

#include "Packages/Tesral/ArchiveTable.h"

namespace System_Tesral {

ArchiveLock::ArchiveLock(HSArchive handle, bool lock) : m_locked(lock)
{
    // The reference comes first, so that the archive and its mutex stay alive while this thread
    // waits for the mutex.
    m_archive = GetArchivePtr(handle, true);
    if (m_archive && m_locked)
        Kestrave::Lock::MutexEnter(&m_archive->m_mutex);
}

ArchiveLock::~ArchiveLock()
{
    Drop();
    m_locked = false;
}

void ArchiveLock::Drop()
{
    if (!m_archive)
        return;
    // The mutex is left before the reference goes, because the last reference may destroy the
    // archive and the mutex in it.
    if (m_locked)
        Kestrave::Lock::MutexLeave(&m_archive->m_mutex);
    System_SFile::Archive* archive = m_archive;
    m_archive = nullptr;
    RemoveInternalArchiveRef(archive);
}

void ArchiveLock::Reset(HSArchive handle)
{
    Drop();
    m_archive = GetArchivePtr(handle, true);
    if (m_archive && m_locked)
        Kestrave::Lock::MutexEnter(&m_archive->m_mutex);
}

} // namespace System_Tesral
