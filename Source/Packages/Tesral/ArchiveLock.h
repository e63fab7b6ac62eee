// The scoped way to an archive: one internal reference plus, while locked, the archive's mutex.
// Taken by the archive functions and by the streaming package.
#pragma once

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace System_Tesral {

class ArchiveLock
{
public:
    // Takes a reference to the handle's archive and locks it when found; the locked flag is set
    // either way. With lock false the archive is only referenced.
    explicit ArchiveLock(HSArchive handle, bool lock = true);
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

    // Moves to another archive: the old one is unlocked (when locked) and dropped, the new one
    // referenced and locked when the holder is locked.
    void Reset(HSArchive handle);

    System_SFile::Archive* Get() const { return m_archive; }
    System_SFile::Archive* operator->() const { return m_archive; }
    explicit operator bool() const { return m_archive != nullptr; }
    bool IsLocked() const { return m_locked; }

private:
    void Drop();

    System_SFile::Archive* m_archive = nullptr;
    bool m_locked = false;
};

} // namespace System_Tesral
