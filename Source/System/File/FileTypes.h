// Records shared by the file layers and the public file functions: open-mode bits, file
// information, the open-stream record, directory entries, preallocation parameters and the file
// error codes left in the thread's error record.
#pragma once

#include <atomic>
#include <cstdint>

#include "System/Time/Time.h"

namespace Kestrave::File {

// Open-mode bits (the `mode` of Open, kept in the stream).
namespace Perm {
constexpr uint32_t read = 0x1;
constexpr uint32_t write = 0x2;
} // namespace Perm

namespace Share {
// Others may read; counts as read access. Opening for write without it takes the exclusive lock
// while s_lockOnOpen is set.
constexpr uint32_t read = 0x4;
// Others may write; counts as write access. The stream's information is read again from the file
// on every GetFileInfo.
constexpr uint32_t write = 0x8;
} // namespace Share

namespace Mode {
constexpr uint32_t nocache = 0x40;      // keep no data of the file cached
constexpr uint32_t deleteOnOpen = 0x80; // unlink the path right after a successful open
constexpr uint32_t truncate = 0x100;
constexpr uint32_t append = 0x200;        // position at the end after opening
constexpr uint32_t createAlways = 0x400;  // create, truncating an existing file
constexpr uint32_t createNew = 0x800;     // fail when the file exists
constexpr uint32_t openExisting = 0x1000; // without it an open creates a missing file
constexpr uint32_t preallocFast = 0x2000;
constexpr uint32_t preallocSlow = 0x4000;
} // namespace Mode

// File error codes, left in the calling thread's error record and pushed with kErrorCategory.
enum ErrorCode : int32_t
{
    kErrorNotFound = 2,
    kErrorOpenFailed = 4,
    kErrorWroteNothing = 6,
    kErrorEndOfFile = 7,
    kErrorInvalid = 8,
    kErrorNotSupported = 9,
    kErrorDiskFull = 11,
    kErrorSystemBase = 100, // plus the system error number
};
constexpr int32_t kErrorCategory = 1; // file system

// FileInfo::attributes bits.
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeNormal = 0x20;
constexpr uint32_t kAttributeDirectory = 0x40;

// FileInfo::type values.
constexpr int32_t kTypeNone = 0;
constexpr int32_t kTypeFile = 1;
constexpr int32_t kTypeDirectory = 2;

struct FileInfo
{
    const char* name; // the stream's path for a stream, null for a path query
    int64_t size;
    int64_t sparseSize;
    uint32_t attributes;
    Kestrave::Time::Timestamp time; // equal to the modification time
    Kestrave::Time::Timestamp modificationTime;
    int64_t reserved; // left 0
    int32_t type;     // kTypeNone, kTypeFile or kTypeDirectory
    bool regular;     // the status names a regular file
    // The status's device and inode (path and entry queries; 0 for streams): which file the
    // path names, for callers that must tell two paths of one folder apart from two folders.
    uint64_t device;
    uint64_t inode;
};

// The failure record of GetStreamInfo: no name, size -1, everything else 0.
extern const FileInfo s_noFileInfo;

// An open file. One zero-filled block; the path characters follow the record.
struct StreamRecord
{
    int32_t filefd;
    int32_t mode; // Mode bits of the open
    // Whether `info` holds the file's present state; cleared by writes, size changes and
    // preallocation, set by the information request that refills `info`. `info` is read and
    // refilled under the stream's information lock (File_PosixInfo.cpp), so that every caller
    // gets a whole copy.
    std::atomic<bool> infoValid;
    FileInfo info;
    void* streaming; // the streaming layer's per-stream record, null for plain streams
    char* path;      // points at the characters that follow the record
};

// What a listing knows of an entry itself (before any link is followed).
enum class EntryType : uint8_t
{
    unknown, // the producer of the record does not say
    file,
    directory,
    link,
};

// Handed to a ProcessDirFast callback; the callback answers false to stop the listing.
//
// The fields after isDirectory let a callback skip status queries; records made by other code
// keep their defaults. GetEntryInfo answers the entry's information from them.
struct DirEntry
{
    const char* directory; // the listed path as passed, separators turned into '/'
    const char* name;
    void* param;
    bool isDirectory;
    EntryType type = EntryType::unknown;
    // The open folder while the callback runs, for look-ups of `name` relative to it; -1 when
    // there is none.
    int folderDescriptor = -1;
    // The entry's information when the listing already read it, else null; valid while the
    // callback runs.
    const FileInfo* info = nullptr;
};
using DirCallback = bool (*)(DirEntry* entry);

// PreallocParams::state values.
constexpr int32_t kPreallocPending = 1;
constexpr int32_t kPreallocWritten = 3; // done by writing, or already long enough
constexpr int32_t kPreallocFast = 4;
constexpr int32_t kPreallocCanceled = 5;

struct PreallocParams
{
    int64_t size; // the wanted file size
    int32_t state;
    bool (*progress)(int64_t bytesWritten, void* param); // may be null; false cancels
    void* param;
    int32_t chunkSize;
    int32_t flags; // kPrealloc* flags below
};

// The slow method sets the wanted size first and then writes the zeros below it, so that the file
// never passes through a size between the old and the wanted one (a reader that takes a size as
// a sign of a finished file never meets one that is only half set up).
constexpr int32_t kPreallocSizeFirst = 1;

// While set, an open for writing without Share::read takes an exclusive non-blocking lock.
extern std::atomic<bool> s_lockOnOpen;

// Set by the streaming layer while it is installed; null otherwise. Lets the POSIX layer and the
// stream fronts ask about streams that carry a streaming record.
struct StreamingHooks
{
    // True when the stream's streaming record holds a storage unit (its sizes are then kept).
    bool (*holdsStorageUnit)(const StreamRecord* stream);
    // The information record held in the stream's streaming record.
    const FileInfo* (*streamingInfo)(const StreamRecord* stream);
};
extern std::atomic<const StreamingHooks*> s_streamingHooks;

} // namespace Kestrave::File
