// POSIX file layer: file information by path or by stream, attributes and modification times,
// and the conversions between Unix seconds and Timestamps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "System/File/File.h"
#include "System/File/FileErrors.h"
#include "System/File/File_Posix.h"
#include "System/File/File_PosixInternal.h"
#include "System/File/LocalPath.h"
#include "System/String/Path.h"

namespace Kestrave::File {

namespace {
// Answers what the system knows of a path, an open stream or a listed entry as a FileInfo, and
// writes modification times and the read-only state back. Path queries build the record afresh
// from one stat through FillPathInfo, while StreamInfo keeps a record in the stream and refills it
// under a lock when it is stale. GetEntryInfo tries the cheapest source first: what the listing
// already read, then a look-up in the open folder, then a query by full path. Timestamps count
// nanoseconds from 2000-01-01, so each exchange with the system shifts the epoch and scales by a
// billion.
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kEpochOffsetNs = kUnixEpochOffsetSeconds * kNsPerSecond;
} // namespace

// The values follow the field order of FileInfo, so a field inserted there must be inserted here
// too.
const FileInfo s_noFileInfo = {nullptr, -1, 0, 0, 0, 0, 0, 0, false, 0, 0};

bool UnixToTimestamp(int64_t seconds, Kestrave::Time::Timestamp* out)
{
    // Seconds are 64-bit, so times past 2038 keep their value.
    return Kestrave::Time::FromUnixSeconds(seconds, out);
}

Kestrave::Time::Timestamp StatusTime(int64_t seconds)
{
    // The first and last whole seconds of the Timestamp range, in Unix seconds.
    constexpr int64_t kFirst = INT64_MIN / kNsPerSecond + kUnixEpochOffsetSeconds;
    // The division truncates toward zero, which keeps both ends inside the range: kLast is
    // 9223372036 + 946684800 = 10170056836, and the multiplication below cannot overflow for a
    // held second.
    constexpr int64_t kLast = INT64_MAX / kNsPerSecond + kUnixEpochOffsetSeconds;
    const int64_t held = seconds < kFirst ? kFirst : seconds > kLast ? kLast : seconds;
    return (held - kUnixEpochOffsetSeconds) * kNsPerSecond;
}

int64_t TimestampToUnix(Kestrave::Time::Timestamp time)
{
    // A Timestamp near the top of its range plus the epoch offset exceeds 64 bits, hence the
    // 128-bit sum. A time 1.5 seconds before 1970 gives -1, not -2.
    return static_cast<int64_t>((static_cast<__int128>(time) + kEpochOffsetNs) / kNsPerSecond);
}

int32_t StatType(const char* path)
{
    struct stat status;
    if (!path || stat(path, &status) != 0)
        return kTypeNone;
    // stat follows links, so a link to a folder counts as a folder and a dangling one as
    // kTypeNone. Devices and sockets come out as kTypeFile.
    return S_ISDIR(status.st_mode) ? kTypeDirectory : kTypeFile;
}

// The result points into the given path and lives no longer than it; a path ending in a separator
// gives an empty name.
const char* FileNamePart(const char* path)
{
    if (!path)
        return "";
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

const char* FindChar(const char* text, char ch, uint64_t length, uint64_t* remaining)
{
    if (!text)
        return nullptr;
    for (uint64_t i = 0; i < length && text[i]; ++i) {
        if (text[i] == ch) {
            // The count includes the match itself: '.' in "a.b" with length 3 leaves 2. Without a
            // match *remaining is not written.
            if (remaining)
                *remaining = length - i;
            return text + i;
        }
    }
    return nullptr;
}

} // namespace Kestrave::File

namespace System_File {

using namespace Kestrave::File;

// Writes each field but reserved, which keeps the caller's value. The fraction of the modification
// second is dropped.
void FillPathInfo(FileInfo* info, const struct stat& status)
{
    info->name = nullptr;
    info->size = status.st_size;
    info->sparseSize = status.st_size;
    info->modificationTime = StatusTime(status.st_mtim.tv_sec);
    info->time = info->modificationTime;
    if (S_ISDIR(status.st_mode)) {
        info->attributes = kAttributeDirectory;
        info->type = kTypeDirectory;
    } else {
        info->attributes = kAttributeNormal;
        info->type = kTypeFile;
    }
    info->regular = S_ISREG(status.st_mode);
    info->device = status.st_dev;
    info->inode = status.st_ino;
}

namespace {

// The information locks of the streams, one per stream address (a stream record is a plain
// block, so the lock is kept beside it).
std::mutex& InfoLock(const StreamRecord* stream)
{
    static std::mutex locks[64];
    // Streams can share a lock: with an alignment of 8, addresses 512 bytes apart get the same
    // one. Code holding one must therefore not take another, which could be the same mutex.
    return locks[(reinterpret_cast<uintptr_t>(stream) / alignof(StreamRecord)) % 64];
}

// Refills the stream's record when it is not valid (or others may write the file) and answers
// a copy of it in the request's own record.
bool StreamInfo(StackRequest* request)
{
    StreamRecord* stream = request->stream;
    std::lock_guard<std::mutex> guard(InfoLock(stream));
    if (!stream->infoValid || (stream->mode & Share::write)) {
        // Cleared before the query, so that a failed fstat leaves the record invalid and the next
        // request tries again. Nothing in this function sets it back, so a successful answer
        // depends on FillStreamInfo doing so.
        stream->infoValid = false;
        struct stat status;
        if (fstat(stream->filefd, &status) == 0)
            FillStreamInfo(stream, status);
        else
            stream->info.type = kTypeNone;
    }
    if (!stream->info.name || !stream->info.name[0])
        stream->info.name = stream->path;
    // Copied while the lock is held, so the caller never reads a half-refilled record. The name is
    // still a pointer, and one taken from stream->path dies with the stream.
    request->infoData = stream->info;
    request->info = &request->infoData;
    return stream->infoValid;
}

} // namespace

bool PosixGetFileInfo(StackedFileRef*, StackRequest* request)
{
    // A path wins over a stream when the request carries both.
    if (request->path) {
        FileInfo* info = request->info ? request->info : &request->infoData;
        LocalPath path(request->path);
        struct stat status;
        if (stat(path.Get(), &status) != 0) {
            info->type = kTypeNone;
            SetCode(kErrorInvalid);
            return false;
        }
        FillPathInfo(info, status);
        return true;
    }
    if (request->stream)
        return StreamInfo(request);
    SetCode(kErrorInvalid);
    return false;
}

// The time is set through the stream and the attributes through the path, so a request for both
// needs both. Each finished field loses its bit, and bits left at the end are stored in infoFields
// and make the answer false; the early returns leave infoFields as it came.
bool PosixSetAttributes(StackedFileRef*, StackRequest* request)
{
    uint32_t fields = request->infoFields;
    const FileInfo* wanted = request->info ? request->info : &request->infoData;

    if (fields & kInfoModificationTime) {
        StreamRecord* stream = request->stream;
        if (!stream || stream->filefd < 0) {
            SetCode(kErrorInvalid);
            return false;
        }
        struct timespec times[2];
        times[0].tv_sec = static_cast<time_t>(TimestampToUnix(wanted->modificationTime));
        times[0].tv_nsec = 0;
        // futimens takes the access time first, so it gets the same second as the modification
        // time.
        times[1] = times[0];
        if (futimens(stream->filefd, times) != 0) {
            SetCode(kErrorInvalid);
            return false;
        }
        stream->info.modificationTime = wanted->modificationTime;
        fields &= ~kInfoModificationTime;
    }

    if (fields & kInfoAttributes) {
        LocalPath path(request->path);
        struct stat status;
        if (!path.Get()) {
            SetCode(kErrorInvalid);
            return false;
        }
        if (stat(path.Get(), &status) == 0) {
            mode_t mode = status.st_mode & 07777;
            // Mode 0644 becomes 0444 when read-only is wanted and 0666 when it is not; set-id and
            // sticky bits survive.
            mode = (wanted->attributes & kAttributeReadOnly) ? (mode & ~0222) : (mode | 0222);
            if (chmod(path.Get(), mode) != 0) {
                SetCode(kErrorInvalid);
                return false;
            }
            fields &= ~kInfoAttributes;
        }
    }
    request->infoFields = fields;
    return fields == 0;
}

} // namespace System_File

namespace Kestrave::File {

bool GetEntryInfo(const DirEntry* entry, FileInfo* out)
{
    if (!entry || !entry->name || !out) {
        System_File::SetCode(kErrorInvalid);
        return false;
    }
    if (entry->info) {
        *out = *entry->info;
        return true;
    }
    if (entry->folderDescriptor >= 0) {
        struct stat status;
        // Flag 0 follows a link, so a linked entry is described by its target.
        if (fstatat(entry->folderDescriptor, entry->name, &status, 0) != 0) {
            System_File::SetCode(kErrorInvalid);
            return false;
        }
        System_File::FillPathInfo(out, status);
        return true;
    }
    // A record without a descriptor: the folder and the name joined, the way the listing joins
    // them, through the file stack.
    const char* folder = entry->directory ? entry->directory : "";
    const size_t folderLength = std::strlen(folder);
    // "/data" needs the '/' before the name, "/" does not, and an empty folder leaves the bare
    // name.
    const bool separator = folderLength != 0 && folder[folderLength - 1] != '/';
    char path[PATH_MAX];
    const int length =
        std::snprintf(path, sizeof path, "%s%s%s", folder, separator ? "/" : "", entry->name);
    if (length < 0) {
        System_File::SetCode(kErrorInvalid);
        return false;
    }
    // snprintf returns the length it wanted without the terminator, so a length equal to the
    // buffer size is already cut.
    if (static_cast<size_t>(length) >= sizeof path)
        return Kestrave::Path::FailTooLong("GetEntryInfo", folder, static_cast<size_t>(length),
                                           sizeof path - 1);
    return GetPathInfo(path, out);
}

} // namespace Kestrave::File
