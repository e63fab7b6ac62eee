// The public file functions of the core library.
//
// Each function fills one StackRequest, runs it down the current file layer stack (or the stack
// passed as its first argument) and answers what the layers answered: true on success, otherwise
// false with the layer's error code in the thread's error record and, for most failures, a message
// on the thread's error stack. A few composite functions (whole-file loading, parent folders,
// recursive deletion, two-phase listing, wildcard matching) are built on the others.
#pragma once

#include <cstdint>

// The thread's error record and its accessors (SetLastError, GetLastSystemError) belong to the
// file API's callers as well.
#include "System/Debug/ThreadErrorState.h"
#include "System/File/FileTypes.h"
#include "System/File/StackedFile.h"
#include "System/Time/Time.h"

namespace Kestrave::File {

// ---- Streams ----------------------------------------------------------------------------------

bool Open(const char* path, uint32_t mode, StreamRecord** out);
bool Open(StackedFileRef* stack, const char* path, uint32_t mode, StreamRecord** out);
bool Open(const char* path, uint32_t mode, PreallocParams* params, StreamRecord** out);
bool Open(StackedFileRef* stack, const char* path, uint32_t mode, PreallocParams* params,
          StreamRecord** out);
bool Close(StreamRecord* stream);
// Closes the stream and opens its path again with the same mode; null in *stream on failure.
bool Reopen(StreamRecord** stream);

// *count: bytes asked for; 0 after a failure, else the bytes read.
bool Read(StreamRecord* stream, void* buffer, int32_t* count);
// True only when all count bytes were read.
bool ReadAll(StreamRecord* stream, void* buffer, int32_t count);
bool ReadAt(StreamRecord* stream, void* buffer, int64_t offset, int32_t* count, int32_t ioFlags);
bool ReadAt(StackedFileRef* stack, StreamRecord* stream, void* buffer, int64_t offset,
            int32_t* count, int32_t ioFlags);
bool ReadAt(StackedFileRef* stack, StreamRecord* stream, void* buffer, int64_t offset,
            int32_t count, int32_t ioFlags);
bool ReadAtAll(StreamRecord* stream, void* buffer, int64_t offset, int32_t count, int32_t ioFlags);

// *count: bytes to write; the bytes written on success, unchanged after a failure.
bool Write(StreamRecord* stream, const void* data, int32_t* count);
bool WriteAt(StreamRecord* stream, const void* data, int64_t offset, int32_t* count,
             int32_t ioFlags);
bool WriteAt(StackedFileRef* stack, StreamRecord* stream, const void* data, int64_t offset,
             int32_t* count, int32_t ioFlags);
bool WriteAt(StackedFileRef* stack, StreamRecord* stream, const void* data, int64_t offset,
             int32_t count, int32_t ioFlags);

bool Flush(StreamRecord* stream);
bool Flush(StackedFileRef* stack, StreamRecord* stream);
bool GetFileInfo(StreamRecord* stream, FileInfo* out);
// A copy of the stream's record (the calling thread's, valid until its next call of this or of
// GetStreamingInfo), or s_noFileInfo (size -1) when the request fails; never null.
const FileInfo* GetStreamInfo(StreamRecord* stream);
// As GetStreamInfo; for a streamed stream the record held by its streaming record.
const FileInfo* GetStreamingInfo(StreamRecord* stream);
bool GetPos(StreamRecord* stream, int64_t* out);
// whence: 0 the start, 1 the current position, any other value the end.
bool SetPos(StreamRecord* stream, int64_t offset, int32_t whence);
bool SetEOF(StreamRecord* stream, int64_t offset, int32_t whence);
// Only Mode::nocache may be given.
bool SetCacheMode(StreamRecord* stream, uint32_t mode);
bool SetModificationTime(StreamRecord* stream, Kestrave::Time::Timestamp time);
bool SetSparse(StreamRecord* stream, bool sparse);
bool ZeroRange(StreamRecord* stream, int64_t offset, int64_t length);
bool SupportsSparseFiles(const char* path);

// Reserves the stream's size (mode bits preallocFast / preallocSlow of its open).
bool Preallocate(StreamRecord* stream, PreallocParams* params);
bool OpenPreallocated(const char* path, uint32_t mode, PreallocParams* params);
bool PreallocateFast(StreamRecord* stream, PreallocParams* params);
bool PreallocateSlow(StreamRecord* stream, PreallocParams* params);
void InitPreallocParams(PreallocParams* params);

// ---- Paths ------------------------------------------------------------------------------------

// kTypeNone, kTypeFile or kTypeDirectory; kTypeNone for a null path or a failed request.
int32_t GetFileType(const char* path);
int32_t GetFileTypeOnStack(StackedFileRef* stack, const char* path);
bool IsFile(const char* path);
bool IsFile(StackedFileRef* stack, const char* path);
bool IsDirectory(const char* path);
bool IsDirectory(StackedFileRef* stack, const char* path);
bool Exists(const char* path);
// The same on the local stack (below the streaming layer).
bool IsFileLocal(const char* path);
bool IsDirectoryLocal(const char* path);
bool ExistsLocal(const char* path);

bool GetPathInfo(const char* path, FileInfo* out);
bool GetPathInfo(StackedFileRef* stack, const char* path, FileInfo* out);
// The information of a listed entry (links followed), as GetPathInfo gives it for the entry's
// path: the listing's own when it read it, else one look-up of the name relative to the open
// folder, else GetPathInfo of the folder and name joined. Call it from the listing's callback.
bool GetEntryInfo(const DirEntry* entry, FileInfo* out);
// kAttributeReadOnly makes the file read-only, any value without it writable.
bool SetAttributes(const char* path, uint32_t attributes);
// Free bytes of the path's volume, 0 when the request fails.
int64_t GetFreeSpace(const char* path);
int32_t GetRootLength(const char* path);
bool IsAbsolutePath(const char* path);
bool MakeAbsolutePath(const char* path, char* out, int32_t outSize, bool resolveLinks);
bool IsFileLocked(const char* path);
bool GetWorkingDirectory(char* out, int32_t outSize);
bool SetWorkingDirectory(const char* path);

bool CreateDirectory(const char* path, bool recursive);
bool CreateDirectory(const char* path, bool recursive, bool clearUmask);
// Makes the folders above the path; true when they exist afterwards.
bool CreateParentDirectories(const char* path);
bool RemoveDirectory(const char* path);
bool RemoveDirectory(StackedFileRef* stack, const char* path);
bool Delete(const char* path);
bool Delete(StackedFileRef* stack, const char* path);
bool Move(const char* from, const char* to);
bool Move(StackedFileRef* stack, const char* from, const char* to);
bool Copy(const char* from, const char* to, bool overwrite);
bool Copy(StackedFileRef* stack, const char* from, const char* to, bool overwrite);
// Hands every entry of the folder to the callback in the file system's order.
bool ProcessDirFast(const char* path, void* param, DirCallback callback, bool noFollowLinks);
bool ProcessDirFast(StackedFileRef* stack, const char* path, void* param, DirCallback callback,
                    bool noFollowLinks);

// ---- Composite functions ----------------------------------------------------------------------

// Reads a whole file into a new buffer with a NUL after the data; false for an empty, missing or
// short file. Release the buffer with FreeFileBuffer.
bool LoadFile(const char* path, char** buffer, int32_t* length, uint32_t mode);
bool FreeFileBuffer(char* buffer);
bool IsDirectoryEmpty(const char* path);
bool IsDirectoryEmpty(StackedFileRef* stack, const char* path);
bool DeleteDirectoryContents(const char* path, bool clearReadOnly);
bool DeleteDirectoryTree(const char* path, bool clearReadOnly);
// Files first, as listed, then the folders, so the callback may change folders freely.
bool EnumerateDirectory(const char* path, void* param, DirCallback callback, bool noFollowLinks);
bool EnumerateDirectory(StackedFileRef* stack, const char* path, void* param, DirCallback callback,
                        bool noFollowLinks);
// '*' any run, '?' one character, '\\' makes the next character literal; case-insensitive.
bool WildcardMatch(const char* name, const char* pattern);

} // namespace Kestrave::File
