// File API, streams: open, close, reopen, read, write, positions, information, cache and sparse
// modes, and the preallocation of files by stream or by path.
#include "System/Debug/Assert.h"
#include "System/File/File.h"
#include "System/File/FileErrors.h"
#include "System/File/FileRequest.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Kestrave::File {

using System_File::RunRequest;

// Turns each stream call into a zeroed StackRequest with an operation code, runs it down a layer
// stack and copies the answer out of the same request. A null stack selects the current one.
// Reads, writes and information queries go through shared helpers, while reopening and
// preallocation combine the simpler calls. A stream obtained here stays in use until Close, after
// which its pointer must not be used again.
bool Open(StackedFileRef* stack, const char* path, uint32_t mode, PreallocParams* params,
          StreamRecord** out)
{
    StackRequest request{};
    request.op = Op::Open;
    request.path = path;
    request.mode = mode;
    request.prealloc = params;
    request.stream = nullptr;
    bool ok = RunRequest(stack, &request);
    // A failed open hands back null, whatever a layer may have left in the request.
    if (out)
        *out = ok ? request.stream : nullptr;
    return ok;
}

bool Open(const char* path, uint32_t mode, PreallocParams* params, StreamRecord** out)
{
    return Open(nullptr, path, mode, params, out);
}

bool Open(StackedFileRef* stack, const char* path, uint32_t mode, StreamRecord** out)
{
    return Open(stack, path, mode, nullptr, out);
}

bool Open(const char* path, uint32_t mode, StreamRecord** out)
{
    return Open(nullptr, path, mode, nullptr, out);
}

bool Close(StreamRecord* stream)
{
    StackRequest request{};
    request.op = Op::Close;
    request.stream = stream;
    return RunRequest(&request);
}

// Needs a stream that is still open, since path and mode come from its record. A null argument or
// null stream fails without touching anything.
bool Reopen(StreamRecord** stream)
{
    if (!stream || !*stream)
        return false;
    // The path is copied before Close because closing releases the record that holds it.
    char* path = Kestrave::String::Duplicate((*stream)->path, __FILE__, __LINE__);
    uint32_t mode = static_cast<uint32_t>((*stream)->mode);
    Close(*stream);
    *stream = nullptr;
    // The caller's pointer was cleared above, so a failed open leaves null there and not the
    // closed stream.
    bool ok = Open(path, mode, stream);
    Kestrave::Memory::Free(path, 0, __FILE__, __LINE__, "Reopen");
    return ok;
}

namespace {

// Shared by all reads; count must not be null. With 100 bytes asked and 40 delivered, *count goes
// from 100 to 0 and then to 40; after a failure it stays 0.
bool ReadRequest(StackedFileRef* stack, int64_t op, StreamRecord* stream, void* buffer,
                 int64_t offset, int32_t* count, int32_t ioFlags)
{
    StackRequest request{};
    request.op = op;
    request.stream = stream;
    request.buffer = buffer;
    request.offset = offset;
    // Taken before *count is cleared below; in the other order the layers would be asked for 0
    // bytes.
    request.count = *count;
    request.ioFlags = ioFlags;
    *count = 0;
    bool ok = RunRequest(stack, &request);
    if (ok)
        *count = request.count;
    return ok;
}

// Counterpart of ReadRequest that does not clear *count first, so a failed write leaves the
// caller's requested size in place.
bool WriteRequest(StackedFileRef* stack, int64_t op, StreamRecord* stream, const void* data,
                  int64_t offset, int32_t* count, int32_t ioFlags)
{
    StackRequest request{};
    request.op = op;
    request.stream = stream;
    // Reads and writes share the request's one non-const buffer field, hence the cast; a layer
    // handling a write must not modify the data.
    request.buffer = const_cast<void*>(data);
    request.offset = offset;
    request.count = *count;
    request.ioFlags = ioFlags;
    bool ok = RunRequest(stack, &request);
    if (ok)
        *count = request.count;
    return ok;
}

} // namespace

bool Read(StreamRecord* stream, void* buffer, int32_t* count)
{
    // There is no caller-supplied position, so the request carries -1; the ReadAt forms pass a
    // real offset.
    return ReadRequest(nullptr, Op::Read, stream, buffer, -1, count, 0);
}

bool ReadAll(StreamRecord* stream, void* buffer, int32_t count)
{
    // Read overwrites its count, so the requested size is kept apart for the comparison: 60 bytes
    // out of 100 is a successful Read but a false result here.
    int32_t done = count;
    return Read(stream, buffer, &done) && done == count;
}

bool ReadAt(StreamRecord* stream, void* buffer, int64_t offset, int32_t* count, int32_t ioFlags)
{
    return ReadRequest(nullptr, Op::ReadAt, stream, buffer, offset, count, ioFlags);
}

bool ReadAt(StackedFileRef* stack, StreamRecord* stream, void* buffer, int64_t offset,
            int32_t* count, int32_t ioFlags)
{
    return ReadRequest(stack, Op::ReadAt, stream, buffer, offset, count, ioFlags);
}

bool ReadAt(StackedFileRef* stack, StreamRecord* stream, void* buffer, int64_t offset,
            int32_t count, int32_t ioFlags)
{
    // The delivered count lands in the by-value parameter and is lost, so true does not tell a
    // full read from a short one.
    return ReadRequest(stack, Op::ReadAt, stream, buffer, offset, &count, ioFlags);
}

bool ReadAtAll(StreamRecord* stream, void* buffer, int64_t offset, int32_t count, int32_t ioFlags)
{
    int32_t done = count;
    return ReadAt(stream, buffer, offset, &done, ioFlags) && done == count;
}

bool Write(StreamRecord* stream, const void* data, int32_t* count)
{
    return WriteRequest(nullptr, Op::Write, stream, data, -1, count, 0);
}

bool WriteAt(StreamRecord* stream, const void* data, int64_t offset, int32_t* count,
             int32_t ioFlags)
{
    return WriteRequest(nullptr, Op::WriteAt, stream, data, offset, count, ioFlags);
}

bool WriteAt(StackedFileRef* stack, StreamRecord* stream, const void* data, int64_t offset,
             int32_t* count, int32_t ioFlags)
{
    return WriteRequest(stack, Op::WriteAt, stream, data, offset, count, ioFlags);
}

bool WriteAt(StackedFileRef* stack, StreamRecord* stream, const void* data, int64_t offset,
             int32_t count, int32_t ioFlags)
{
    // As with the matching ReadAt, the number of bytes written does not reach the caller.
    return WriteRequest(stack, Op::WriteAt, stream, data, offset, &count, ioFlags);
}

bool Flush(StackedFileRef* stack, StreamRecord* stream)
{
    StackRequest request{};
    request.op = Op::Flush;
    request.stream = stream;
    return RunRequest(stack, &request);
}

bool Flush(StreamRecord* stream)
{
    return Flush(nullptr, stream);
}

namespace {

// GetFileInfo of a stream: a copy of the answered record in *out, or false.
bool StreamInfoRequest(StreamRecord* stream, FileInfo* out)
{
    StackRequest request{};
    request.op = Op::GetFileInfo;
    request.stream = stream;
    // Starts as null so that a request that succeeds without supplying a record can be told apart
    // below and is treated as a failure.
    request.info = nullptr;
    request.infoFields = 0;
    request.infoUnused = -1;
    if (!RunRequest(&request) || !request.info)
        return false;
    *out = *request.info;
    return true;
}

// The calling thread's copy of a stream's information.
FileInfo* ThreadInfoCopy()
{
    // GetStreamInfo and GetStreamingInfo both write here, so a caller that needs two results at
    // once must copy the first.
    static thread_local FileInfo copy;
    return &copy;
}

} // namespace

bool GetFileInfo(StreamRecord* stream, FileInfo* out)
{
    // Gives the helper a place to write when the caller only wants to know whether the query
    // succeeds.
    FileInfo unused;
    return StreamInfoRequest(stream, out ? out : &unused);
}

const FileInfo* GetStreamInfo(StreamRecord* stream)
{
    FileInfo* info = ThreadInfoCopy();
    return StreamInfoRequest(stream, info) ? info : &s_noFileInfo;
}

const FileInfo* GetStreamingInfo(StreamRecord* stream)
{
    FileInfo* info = ThreadInfoCopy();
    // The ordinary query comes first even for streamed streams: if it fails, the hook is not
    // consulted.
    if (!StreamInfoRequest(stream, info))
        return &s_noFileInfo;
    // Loaded once, so the table that is tested is also the one called, even if another thread
    // replaces the pointer meanwhile.
    const StreamingHooks* hooks = s_streamingHooks.load(std::memory_order_acquire);
    if (stream && stream->streaming && hooks && hooks->streamingInfo) {
        // A hook that has no record for the stream returns null, and the ordinary copy filled
        // above is used instead.
        if (const FileInfo* streamed = hooks->streamingInfo(stream))
            return streamed;
    }
    return info;
}

bool GetPos(StreamRecord* stream, int64_t* out)
{
    StackRequest request{};
    request.op = Op::GetPos;
    request.stream = stream;
    bool ok = RunRequest(&request);
    // The layers answer the position in the offset field; *out keeps its old value when the
    // request fails.
    if (ok && out)
        *out = request.offset;
    return ok;
}

bool SetPos(StreamRecord* stream, int64_t offset, int32_t whence)
{
    StackRequest request{};
    request.op = Op::SetPos;
    request.stream = stream;
    request.offset = offset;
    request.whence = whence;
    return RunRequest(&request);
}

bool SetEOF(StreamRecord* stream, int64_t offset, int32_t whence)
{
    StackRequest request{};
    request.op = Op::SetEOF;
    request.stream = stream;
    request.offset = offset;
    request.whence = whence;
    return RunRequest(&request);
}

bool SetCacheMode(StreamRecord* stream, uint32_t mode)
{
    StackRequest request{};
    request.op = Op::SetCacheMode;
    request.stream = stream;
    request.mode = mode;
    return RunRequest(&request);
}

bool SetModificationTime(StreamRecord* stream, Kestrave::Time::Timestamp time)
{
    StackRequest request{};
    request.op = Op::SetAttributes;
    request.stream = stream;
    // Names the modification time as the one field to apply, so the other, zeroed fields of
    // infoData are not meant as new values.
    request.infoFields = kInfoModificationTime;
    request.infoData.modificationTime = time;
    // Points into the request itself, so a plain copy of the request would still refer to this
    // one.
    request.info = &request.infoData;
    return RunRequest(&request);
}

bool SetSparse(StreamRecord* stream, bool sparse)
{
    StackRequest request{};
    request.op = Op::SetSparse;
    request.stream = stream;
    request.sparse = sparse;
    return RunRequest(&request);
}

bool ZeroRange(StreamRecord* stream, int64_t offset, int64_t length)
{
    StackRequest request{};
    request.op = Op::ZeroRange;
    request.stream = stream;
    request.offset = offset;
    request.length = length;
    return RunRequest(&request);
}

bool SupportsSparseFiles(const char* path)
{
    StackRequest request{};
    request.op = Op::SupportsSparseFiles;
    request.path = path;
    request.sparseSupported = false;
    // False covers both a failed request and a volume that answers no; callers cannot tell the two
    // apart.
    return RunRequest(&request) && request.sparseSupported;
}

bool Preallocate(StreamRecord* stream, PreallocParams* params)
{
    // Must come before the assertions, which read the stream's mode.
    if (!stream) {
        System_File::SetCode(kErrorInvalid);
        return false;
    }
    KESTRAVE_ASSERT((stream->mode & File::Mode::preallocFast) ||
                    (stream->mode & File::Mode::preallocSlow));
    KESTRAVE_ASSERT(stream->mode & File::Perm::write);
    // With both bits set, a failed fast attempt falls through to the slow one. With only the fast
    // bit, its failure is the final result.
    if ((stream->mode & Mode::preallocFast) && PreallocateFast(stream, params))
        return true;
    if (stream->mode & Mode::preallocSlow)
        return PreallocateSlow(stream, params);
    return false;
}

// Path version of Preallocate: each attempt opens its own stream and closes it again, so the
// caller receives only the result.
bool OpenPreallocated(const char* path, uint32_t mode, PreallocParams* params)
{
    KESTRAVE_ASSERT((mode & File::Mode::preallocFast) || (mode & File::Mode::preallocSlow));
    KESTRAVE_ASSERT(mode & File::Perm::write);
    bool tried = false;
    bool ok = false;
    if (mode & Mode::preallocFast) {
        tried = true;
        StreamRecord* stream = nullptr;
        // The folders are made first, since the open may have to create the file in them; if that
        // fails, no open is tried.
        if (!CreateParentDirectories(path) || !Open(path, mode, &stream)) {
            System_File::SetCode(kErrorOpenFailed);
            System_File::PushFileError(kErrorOpenFailed, "PreallocateFast/Posix - open - %s",
                                       path ? path : "");
        } else {
            ok = PreallocateFast(stream, params);
            Close(stream);
        }
    }
    // Runs when the fast way was not requested or did not succeed, including when its open failed.
    // The file is then opened afresh on the local stack, below the streaming layer.
    if ((mode & Mode::preallocSlow) && (!tried || !ok)) {
        StackedFileRef local;
        GetLocalFileStack(&local);
        StreamRecord* stream = nullptr;
        ok = false;
        if (CreateParentDirectories(path) && Open(&local, path, mode, &stream)) {
            // The result is saved before Close, so the stream is released whether or not the space
            // could be reserved.
            ok = PreallocateSlow(stream, params);
            Close(stream);
        }
    }
    return ok;
}

} // namespace Kestrave::File
