// The write checkpoint of an archive's storage file: before the first change the archive's header
// and its table region (the special members and every table behind them) are copied into
// "<storage>.writeCacheBackup", together with the identity (device, inode and birth time) of the
// storage they came from, and the checkpoint and its name are synced before the archive's first
// byte changes. A finished commit syncs the archive, then removes the checkpoint and syncs its
// folder (the removal is the commit); the next open of a storage that still has one copies header
// and tables back first, undoing an interrupted change.
//
// The writer keeps an exclusive lock (flock) on its checkpoint for as long as it lives, and a
// restore skips a locked checkpoint, as it skips a storage whose writer lock (WriterLock.h) is
// held: a second process never copies old tables over the data of a live writer. Once a restore
// holds both locks it goes on only with a checkpoint that is still the file at its path (one
// that a commit deleted meanwhile is left alone: that commit stands), only onto the storage
// the checkpoint records (a checkpoint of another file, the storage renamed and another put at
// its path, stays where it is, for that file) and only onto the state it was taken from: one left
// by an earlier file that had the storage's inode, or by an earlier state of the archive (the
// header marked by a session that began on a later commit), is removed unapplied with a line
// saying so. A checkpoint whose record, size or MD5 is wrong is deleted, the storage left as it
// is. An intact checkpoint that could not be copied back whole stays for the next open.
// Checkpoints of the older layouts (without the birth time, or without any identity) are
// restored as before.
#pragma once

#include <cstdint>
#include <string>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/IO/StackedTesral.h"

namespace System_SFile {

// The checkpoint record (all fields little-endian u64). The file holds the record, the header,
// the table region, the storage's identity (device, inode: two more u64) and the MD5 of all
// bytes before it.
struct CheckpointRecord
{
    uint64_t headerPosition;
    uint64_t headerSize;
    uint64_t tablesStart;
    uint64_t tablesLength;
};
constexpr uint64_t kCheckpointRecordSize = 32;
constexpr uint64_t kCheckpointIdentitySize = 16;

// What the restore at an open found.
enum class CheckpointRestore
{
    None,     // no checkpoint of this storage is left (or a damaged one was deleted)
    Restored, // the storage was restored from it
    Held,     // a live writer (or a restore elsewhere) holds it
    Kept,     // left in place: it is another storage's, or could not be copied back whole
    Stale,    // removed unapplied: taken from another state than the storage's
};

std::string GetCheckpointPath(const char* storageName);
// Whether the archive can take a checkpoint: storage with a name, writable, no change begun.
bool CanWriteCheckpoint(const Archive* archive);
// Where the checkpoint's table region begins (archive-relative): at the lowest special member,
// at the append cursor when that is lower (the bytes from it on are overwritten by appends), and
// at the archive's end at most.
int64_t CheckpointRegionStart(Archive* archive);
// Writes the checkpoint and keeps it locked (the archive holds the lock until it goes).
bool WriteArchiveCheckpoint(Archive* archive);
// Restores the storage from its checkpoint when one is left unlocked; true when the storage was
// restored or nothing was there.
bool RestoreArchiveCheckpoint(System_Tesral::StackedHandleRef* storage);
CheckpointRestore RestoreArchiveCheckpoint(const char* storagePath);
// The mark a session writes over the first 8 bytes of the header while it runs: 4 zero bytes (no
// archive is found there meanwhile) and a token drawn from its checkpoint, so that a restore
// knows the header its own session marked from one marked by another session.
constexpr uint32_t kHeaderMarkSize = 8;
void SessionMark(const Archive* archive, uint8_t mark[8]);
void MarkOfToken(uint32_t token, uint8_t mark[8]);
// Whether the storage is in another writer's session: its checkpoint is locked and the header
// at the checkpoint's header position (headerPosition when the record cannot be read) is marked
// as a session marks it (its first 4 bytes zeroed).
bool InAnotherWritersSession(const char* storagePath, int64_t headerPosition);
void DeleteArchiveCheckpoint(const char* storageName);
// The end of a commit whose header is synced: the session's checkpoint is removed (it could no
// longer apply: it is bound to the state before); without a checkpoint, the archive's name is
// made durable. False with the reason on the error stack when that could not be done.
bool RemoveOwnCheckpoint(Archive* archive);
// Releases the archive's lock on its checkpoint and, after a finished commit, deletes it; then
// releases the archive's writer lock (the archive's teardown).
void EndArchiveCheckpoint(Archive* archive);

} // namespace System_SFile
