// The write checkpoint of an archive's storage file: before the first change the archive's header
// and its table region (the special members and every table behind them) are copied into
// "<storage>.writeCacheBackup", together with the identity (device and inode) of the storage they
// came from, and the checkpoint and its name (its folder) are synced before the archive's first
// byte changes. That first change marks the header with the session's token (SessionMark), so
// no archive is found there until the commit. The commit writes its tables and the new header
// under the mark and syncs them, then writes the header's first bytes and syncs again: that is
// the commit, after which the checkpoint is removed. The next open of a storage that still has
// one copies header and tables back first, undoing an interrupted change.
//
// A checkpoint is bound to the state it was taken from: it is applied only while the stored
// header is its own (the session had not marked it yet), carries its session's mark (over the
// old header or the new one), carries an older writer's mark (8 zero bytes) over its own, or was
// never written while the checkpoint is a new archive's (it holds no tables). Over any other
// header (a later commit, or another archive written into the file or made at its path) it is
// stale: removed unapplied with a line saying so, so that a checkpoint a power loss brings back
// after its commit is never applied over that commit. A commit whose header is byte for byte the
// one its checkpoint holds (no table moved or grew) makes the checkpoint's removal durable
// before it answers.
//
// The writer keeps an exclusive lock (flock) on its checkpoint for as long as it lives, and a
// restore skips a locked checkpoint, as it skips a storage whose writer lock (WriterLock.h) is
// held: a second process never copies old tables over the data of a live writer. Once a restore
// holds both locks it goes on only with a checkpoint that is still the file at its path (one
// that a commit deleted meanwhile is left alone: that commit stands). A stale checkpoint that
// records another storage (the storage was renamed and another put at its path) stays where it
// is, for that file. A checkpoint whose record, size or MD5 is wrong is deleted, the storage left
// as it is. An intact checkpoint that could not be copied back whole stays for the next open.
// Checkpoints without the identity (an older layout) are restored as before.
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
// longer apply: it is bound to the state before; durably when the header is still the one it
// holds); without a checkpoint, the archive's name is made durable. False with the reason on the
// error stack when that could not be done.
bool RemoveOwnCheckpoint(Archive* archive);
// Releases the archive's lock on its checkpoint and, after a finished commit, deletes it; then
// releases the archive's writer lock (the archive's teardown).
void EndArchiveCheckpoint(Archive* archive);

} // namespace System_SFile
