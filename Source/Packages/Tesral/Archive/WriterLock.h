// One writer at a time per archive file, across processes: a write session holds an advisory
// lock on its storage file (an open-file-description lock, which the kernel drops when the
// holder's process ends) from its first change until the archive goes, after its commit.
// Readers take no lock and are never held up, but they do not read on through a change: an
// archive object that changes nothing itself checks after every member read that the header in
// the file is still the one it was opened with (Members/StaleRead.h). Once another writer's
// session has begun (the header is marked) or committed (another header), its reads fail with
// "... was changed by another writer since it was opened" and it sees the new members only when
// it is opened again (one that has not read its tables yet waits for the session and reads the
// committed ones: ArchiveTables.h). The restore of a checkpoint takes the same lock, so that it
// never copies old tables over the data of a live writer.
//
// The session belongs to the process that took the lock: a child forked during the session
// closes its copies of the lock's descriptors at once (LockDescriptors.h), so it never holds the
// lock past its parent, and its copy of the archive can neither change nor commit it.
#pragma once

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace System_SFile {

// Takes the archive's writer lock (kept while the archive lives; true when held already or when
// the archive has no storage file). False with the reason on the error stack when another writer
// holds the lock, or when the file was changed since this archive read its header (its tables
// are no longer the file's).
bool TakeWriterLock(Archive* archive);
void ReleaseWriterLock(Archive* archive);
// Marks the archive's write session as this process's (a created archive has no writer lock).
void ClaimWriteSession(Archive* archive);
// Whether this process may change or commit the archive: false, with the reason (after caller)
// on the error stack unless caller is null, in a process forked from the one whose write
// session it is.
bool IsWritingProcess(const Archive* archive, const char* caller);
// Whether the stored header bytes are the ones the archive was read from.
bool IsLoadedHeader(const Archive* archive, const uint8_t* stored, size_t length);
// The number of header bytes that IsLoadedHeader compares.
uint32_t LoadedHeaderSize(const Archive* archive);
// Whether the header stored at the archive's header position in the open file is still the one
// the archive was read from (false also when it cannot be read).
bool StoredHeaderUnchanged(const Archive* archive, int descriptor);
// Locks the open file for writing without waiting; false when another writer holds it.
bool LockForWriting(int descriptor);

} // namespace System_SFile
