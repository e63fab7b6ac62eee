// Streaming for archives whose storage files are streamed: the locality queries the archive
// library reaches through its streaming seam, and the archive-aware functions on members -
// presence (following delta chains and counting raw-chunk MD5s), present amounts and make-local
// requests, synchronous or with completion callbacks - plus the registration of existing partial
// files as manifest entries.
//
// Presence answers 1 present, 0 absent, -1 cannot tell (a name no open archive holds, a broken
// delta chain). Requests answer false for a name no open archive holds. Every query holds the
// member's archive lock (System_Tesral::ArchiveLock) while it reads archive objects; no query
// waits for a fetch while holding it.
#pragma once

#include <cstdint>

#include "Packages/Streaming/Requests/Request.h"
#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "System/File/FileTypes.h"

namespace Kestrave::Streaming {

// ---- The archive library's queries (installed behind its seam by InitializeStreaming) --------
// Puts the functions below behind System_Tesral's streaming seam.
void InstallArchiveSeam();
// 1 before initialisation, for a null stream or one without storage unit and for a length of
// 0; 0 for a unit without backing store; else the store's answer.
int32_t IsRangeLocal(File::StreamRecord* stream, int64_t offset, int64_t length);
// The backing store's MarkRemote under a reference on the stream's unit; false for a null stream,
// a stream without unit or a unit without backing store.
bool MarkRangeRemote(File::StreamRecord* stream, int64_t offset, int64_t amount);
// True when nothing of the stream can be marked remote and fetched again (no unit, no backing
// store). A null stream is the assertion "false" and answers true.
bool IsStorageReadOnly(File::StreamRecord* stream);
// N data bytes with their raw-chunk MD5s for the K of the archive (of its parent for a view):
// N + ((N - 1) / K) x 16 + 16; the count unchanged for N <= 0, K = 0 or a handle that names no
// open archive.
int64_t GetRawSizeWithChunkMD5s(int64_t count, HSArchive archive);

// ---- Presence -------------------------------------------------------------------------------
// The member (archive 0: every open archive) with its delta chain.
int32_t IsLogicalLocal(HSArchive archive, const char* name);
int32_t IsFileLogicalLocal(const char* name);
// An archive of that name that is not open counts as present.
int32_t IsFileLogicalLocalInArchive(const char* name, const char* archiveName);
int32_t IsFileLogicalLocalInHandle(HSArchive archive, const char* name);
bool IsLogicalLocalRange(HSArchive archive, const char* name, int64_t offset, int64_t length);
// A logical range of an open member (the archive library's read handlers ask this).
bool IsOpenFileRangeLocal(HSFile file, int64_t offset, int64_t length);
// The block of the root archive (views lead to their parent).
int32_t IsBlockLocal(HSArchive archive, uint32_t blockIndex);
bool IsFileRangeLocal(HSArchive archive, const char* name, int64_t offset, int64_t amount);
// Whether the archive's storage holds all of the archive.
bool IsArchiveFileComplete(HSArchive archive);

// ---- Amounts (added to the caller's accumulators) ---------------------------------------------
void GetFileRangeLocalAmount(HSArchive archive, const char* name, int64_t offset, int64_t amount,
                             int64_t* present, int64_t* asked);
void GetLogicalLocalAmount(HSArchive archive, const char* name, int64_t offset, int64_t length,
                           int64_t* present, int64_t* asked);
void GetOpenFileLogicalLocalAmount(HSFile file, int64_t offset, int64_t length, int64_t* present,
                                   int64_t* asked);
void GetFileLocalAmount(const char* name, int64_t* present, int64_t* asked);
void GetFileLocalAmount(HSArchive archive, const char* name, int64_t* present, int64_t* asked);
void GetFileLocalAmount(HSFile file, int64_t* present, int64_t* asked);
// Over every storage unit: the local and the logical bytes.
void GetStorageTotals(int64_t* present, int64_t* logical);

// ---- Requests -------------------------------------------------------------------------------
// With wait the request runs through ReadSync and status gets its status (1: it gave up, the
// answer is still true); otherwise through ReadAsync and the callback (may be null) completes.
bool MakeFileLocal(const char* name, bool wait, int32_t* status, CompletionCallback* callback,
                   void* userData);
bool MakeFileLocalInArchive(const char* name, const char* archiveName, bool wait, int32_t* status,
                            CompletionCallback* callback, void* userData);
bool MakeOpenFileLocal(HSFile file, bool wait, int32_t* status, CompletionCallback* callback,
                       void* userData);
bool MakeLogicalLocal(HSArchive archive, const char* name, int64_t offset, int64_t length,
                      bool wait, int32_t* status, CompletionCallback* callback, void* userData);
bool MakeOpenFileLogicalLocal(HSFile file, int64_t offset, int64_t length, bool wait,
                              int32_t* status, CompletionCallback* callback, void* userData);
bool MakeFileRangeLocal(HSArchive archive, const char* name, int64_t offset, int64_t length,
                        bool wait, int32_t* status, CompletionCallback* callback, void* userData);
bool MakeBlockLocal(HSArchive archive, uint32_t blockIndex, int64_t offset, int64_t length,
                    bool wait);
// A range of the stored bytes of an open member stored whole and unpatched.
bool ReadOpenFileRange(HSFile file, int64_t offset, int64_t length, bool wait, int32_t* status,
                       CompletionCallback* callback, void* userData);
bool IsFilePatched(HSFile file);
// Marks the member's stored bytes (with their chunk MD5s) for fetching again.
bool MakeFileRemote(const char* name);
bool MakeFileRemote(HSArchive archive, const char* name);

// ---- Partial files as manifest entries --------------------------------------------------------
// Adds a manifest entry for an existing partial file (its footer's sizes and version); false,
// registering nothing, for a file that does not open or has no valid footer.
bool RegisterPartialFile(const char* path, int32_t* outChunkSize, int64_t* outLogicalSize,
                         int32_t* outFileVersion);
bool RegisterPartialFile(const char* path);
// Whether the file ends in a valid partial-file footer (its bitmap is not read).
bool IsPartialFile(const char* path);

} // namespace Kestrave::Streaming
