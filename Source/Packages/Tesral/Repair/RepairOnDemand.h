// Repair on demand: damaged stored bytes of an archive are marked remote in the streaming storage,
// so that they are fetched again, and read again; a cached member that cannot be streamed is
// deleted from its archive and read from the next archive that holds it.
//
// Every step is written to the repair log "Logs/repair-on-demand.log" (log class 0) and reported
// through the three process-wide notification functions of SFileSetRepairCallbacks. Failures leave
// error 1006 (category 4) on the calling thread's stack. Storage that the streaming storage calls
// read-only (and storage without a stream) is never repaired. Offsets given to the streaming
// storage are positions in the storage file: a member's base offset and the bytes in front of
// the archive header are added to member-relative offsets.
#pragma once

#include <cstdint>

#include "Packages/Tesral/IO/StackedTesral.h"

// The notifications: a repair found damage, a repair failed (with one of the reason texts
// "make_remote_error", "read_error", "read_data_error", "read_md5_error", "delete_file_error",
// "open_file_error", "read_file_error"), a repair succeeded. The context texts name the kind of
// repair, the archive and the member ("S-A-<archive>;F-<member>;" for sections, "M-A-..." for
// chunk MD5s, "A-..." for cached files; at most 1023 characters).
using SFileRepairDetectedFn = void (*)(const char* event, int64_t offset, int64_t length);
using SFileRepairFailedFn = void (*)(const char* context, int64_t offset, int64_t length,
                                     const char* reason);
using SFileRepairRepairedFn = void (*)(const char* context, int64_t offset, int64_t length);

// Installs the three notification functions; each may be null.
void SFileSetRepairCallbacks(SFileRepairDetectedFn detected, SFileRepairFailedFn failed,
                             SFileRepairRepairedFn repaired);

namespace System_Tesral {

// A line of the repair log.
void RepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Marks [offset, + length) of the holder's storage file remote (offset: a position in the
// storage file), with log lines and notifications; failure pushes 1006.
bool RepairChunk(const StackedHandleRef* holder, int64_t offset, int64_t length);

// Marks [member's base offset + offset, + length) of the archive storage remote.
bool MarkOffsetRemote(StackedHandle* member, int64_t offset, int64_t length);

// Marks [entry offset + offset, + amount) of the owner archive's storage remote and, in an archive
// with raw-chunk MD5s, the member's whole run of chunk MD5s as well.
bool MarkSectionRemote(StackedHandle* member, int64_t offset, int64_t amount);

// Repair of a version-3 header at offset (a position in the storage file) whose MD5 failed: up
// to three times the range is marked remote and read again into the buffer (length bytes, at
// least 208) until the read header's MD5 matches. False for read-only storage.
bool HandleTSRHeaderV3Error(const StackedHandleRef* holder, uint8_t* buffer, int64_t offset,
                            int64_t length);

// A member's section (stored-data offset and length) that could not be read: marked remote and
// read again into the buffer, up to three times; a member that cannot be marked is repaired as a
// cached file. Members of archives with raw-chunk MD5s are refused (they are repaired chunk by
// chunk).
bool RepairFile(StackedHandle* member, void* buffer, int64_t offset, uint32_t length);

// A cached member that could not be read: removed from its archive and read (length bytes at
// the logical offset) from the next open archive that holds it. A ".wav" member is removed and
// not read again: the answer is false.
bool RepairCacheFile(StackedHandle* member, void* buffer, int64_t offset, uint32_t length);

} // namespace System_Tesral
