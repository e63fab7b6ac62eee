// The write checkpoint of an archive's storage file: before the first change the archive's header
// and its table region (the special members and every table behind them) are copied into
// "<storage>.writeCacheBackup"; a finished commit deletes it, and the next open of a storage that
// still has one copies header and tables back first, undoing an interrupted change.
//
// The writer keeps an exclusive lock (flock) on its checkpoint for as long as it lives, and a
// restore skips a locked checkpoint, as it skips a storage whose writer lock (WriterLock.h) is
// held: a second process never copies old tables over the data of a live writer. A checkpoint whose
// record, size or MD5 is wrong is deleted, the storage left as it is. An intact checkpoint that
// could not be copied back whole stays for the next open.
#pragma once

#include <cstdint>
#include <string>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/IO/StackedTesral.h"

namespace System_SFile {

// The checkpoint record (all fields little-endian u64).
struct CheckpointRecord
{
    uint64_t headerPosition;
    uint64_t headerSize;
    uint64_t tablesStart;
    uint64_t tablesLength;
};
constexpr uint64_t kCheckpointRecordSize = 32;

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
bool RestoreArchiveCheckpoint(const char* storagePath);
void DeleteArchiveCheckpoint(const char* storageName);
// Releases the archive's lock on its checkpoint and, after a finished commit, deletes it; then
// releases the archive's writer lock (the archive's teardown).
void EndArchiveCheckpoint(Archive* archive);

} // namespace System_SFile
