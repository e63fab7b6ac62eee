// Make-local requests of archive members: whole members with their delta chains, logical and
// stored ranges, blocks, and the marking of a member's bytes for fetching again.
#include <algorithm>
#include <memory>
#include <string>

#include "Packages/Streaming/Archives/ArchiveMembers.h"
#include "Packages/Streaming/Archives/ArchiveStreaming.h"
#include "Packages/Streaming/Archives/LocalityHelper.h"
#include "Packages/Streaming/Streaming.h"
#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "System/Debug/Assert.h"

namespace Kestrave::Streaming {
namespace {

// Fetches one version of a delta chain and, when it arrived, the version it patches; the
// caller's callback completes after the last one (or the first failure).
class DeltaCompletionCallback : public ForwardingCallback
{
public:
    // Record and name are copied because the request can outlive the caller's objects. The base
    // class takes a reference on the caller's callback, which Forward gives back; userData is a
    // plain pointer and must stay valid until the chain ends.
    DeltaCompletionCallback(const TsrLocalityRecord& record, std::string name,
                            CompletionCallback* callback, void* userData)
        : ForwardingCallback(callback), m_record(record), m_name(std::move(name)),
          m_userData(userData)
    {}

    // Asks for this version's bytes; the answer is the request's.
    bool Start()
    {
        // Dropping the last reference completes a callback, and OnComplete deletes this object.
        // The extra reference puts that off until ReadAsync has returned.
        AddRef();
        const bool answer =
            ReadAsync(m_record.stream, m_record.At(0), m_record.RawSize(), this, m_userData);
        // The object may be gone after this call, which is why the answer was saved in a local and
        // no member is touched below.
        Release();
        return answer;
    }

    // Runs once for each version. A failed request ends the chain; a successful one leads to the
    // base version, if there is one, through a new callback object.
    void OnComplete() override
    {
        bool ok = m_success;
        if (ok) {
            QueryLock lock(m_record.archive);
            // Reads the base MD5 out of the delta itself, so it can run only now that the delta's
            // bytes have arrived. On Moved it has overwritten m_record with the base version,
            // which the next callback then copies.
            const DeltaStep step = NextDeltaBase(&m_record, m_name.c_str());
            ok = step != DeltaStep::Failed;
            // The new callback takes its own reference on the caller's callback before Forward
            // drops this one, so the caller's callback cannot complete between two versions.
            if (step == DeltaStep::Moved) {
                (new DeltaCompletionCallback(m_record, m_name, m_caller, m_userData))->Start();
                ok = true;
            }
        }
        Forward(ok);
        // The object owns itself and has to be created with new; Forward comes first because it
        // still uses m_caller.
        delete this;
    }

private:
    // The version being fetched, until NextDeltaBase replaces it with the base version.
    TsrLocalityRecord m_record;
    std::string m_name;
    void* m_userData;
};

// The lock stays null here; functions that hold one set it afterwards on their own copy.
RequestMode ModeOf(bool wait, int32_t* status, CompletionCallback* callback, void* userData)
{
    RequestMode mode;
    mode.wait = wait;
    mode.status = status;
    mode.callback = callback;
    mode.userData = userData;
    return mode;
}

// The caller's callback learns of a request refused before it started.
bool Refuse(const RequestMode& mode)
{
    // AddRef and Release around the flag complete the callback with failure. A waiting caller
    // learns of the refusal from the answer alone, as status is not written.
    if (!mode.wait && mode.callback) {
        mode.callback->AddRef();
        mode.callback->m_success = false;
        mode.callback->Release();
    }
    return false;
}

// The mode is taken by value because it receives a pointer to a lock that lives only in this
// function.
bool MakeLocal(std::unique_ptr<LocalityHelper::Source> source, int64_t offset, int64_t length,
               RequestMode mode)
{
    if (!source->IsValid())
        return Refuse(mode);
    // Taken before the source is moved into the helper, which would leave the pointer null.
    QueryLock lock(source->GetArchive());
    mode.lock = &lock;
    MakeLogicalLocalHelper helper(std::move(source), offset, length, mode);
    return helper.Run();
}

// The whole member: its stored bytes, or its delta chain.
bool MakeWholeLocal(HSArchive archive, const char* name, const RequestMode& mode)
{
    TsrLocalityRecord record;
    if (!LookupMember(archive, name, nullptr, 0, &record))
        return Refuse(mode);
    // Passes on the archive the member was found in, so that the request goes to the same archive
    // the logical size was read from.
    return MakeLogicalLocal(record.archive, name, 0, record.entry.size, mode.wait, mode.status,
                            mode.callback, mode.userData);
}

} // namespace

// Without wait only the first version is asked for here, and the answer is that request's; later
// versions start from the completions. With wait the loop fetches one version after the other.
bool MakeDeltaChainLocal(const RequestMode& mode, const TsrLocalityRecord& first, const char* name)
{
    if (!mode.wait)
        return (new DeltaCompletionCallback(first, name, mode.callback, mode.userData))->Start();
    TsrLocalityRecord record = first;
    // The loop needs the status itself, and the caller's pointer may be null, so each read reports
    // into this local and the value is copied out.
    int32_t status = 0;
    RequestMode step = mode;
    step.status = &status;
    for (;;) {
        const bool read = step.Read(record.stream, record.At(0), record.RawSize());
        if (mode.status)
            *mode.status = status;
        if (!read)
            return false;
        // Tested before the next step, because NextDeltaBase opens the delta just asked for and
        // its bytes may be absent after a request that gave up.
        if (status == 1)
            return true; // the request gave up: the status tells the caller
        switch (NextDeltaBase(&record, name)) {
        case DeltaStep::None:
            return true;
        case DeltaStep::Failed:
            return false;
        case DeltaStep::Moved:
            // The next read leaves and retakes the lock it is given, so the lock has to follow the
            // record to the base version's archive.
            if (mode.lock)
                mode.lock->Move(record.archive);
            break;
        }
    }
}

bool MakeFileLocal(const char* name, bool wait, int32_t* status, CompletionCallback* callback,
                   void* userData)
{
    return MakeWholeLocal(INVALID_ARCHIVE_HANDLE, name, ModeOf(wait, status, callback, userData));
}

bool MakeFileLocalInArchive(const char* name, const char* archiveName, bool wait, int32_t* status,
                            CompletionCallback* callback, void* userData)
{
    const RequestMode mode = ModeOf(wait, status, callback, userData);
    // A null name and an archive that is not open are both refused, whereas the presence query
    // answers 1 for them.
    const HSArchive archive = archiveName ? SFileFindArchive(archiveName) : INVALID_ARCHIVE_HANDLE;
    if (archive == INVALID_ARCHIVE_HANDLE)
        return Refuse(mode);
    return MakeWholeLocal(archive, name, mode);
}

bool MakeOpenFileLocal(HSFile file, bool wait, int32_t* status, CompletionCallback* callback,
                       void* userData)
{
    const System_Tesral::StackedHandle* handle = System_Tesral::HandleOfFile(file);
    // A file without a handle gives size 0; the source built from it decides whether the request
    // is valid.
    const int64_t size = handle ? handle->block.size : 0;
    return MakeOpenFileLogicalLocal(file, 0, size, wait, status, callback, userData);
}

bool MakeLogicalLocal(HSArchive archive, const char* name, int64_t offset, int64_t length,
                      bool wait, int32_t* status, CompletionCallback* callback, void* userData)
{
    return MakeLocal(std::make_unique<LocalityHelper::PathSource>(archive, name), offset, length,
                     ModeOf(wait, status, callback, userData));
}

bool MakeOpenFileLogicalLocal(HSFile file, int64_t offset, int64_t length, bool wait,
                              int32_t* status, CompletionCallback* callback, void* userData)
{
    return MakeLocal(std::make_unique<LocalityHelper::HSFileSource>(file), offset, length,
                     ModeOf(wait, status, callback, userData));
}

// Offset and length count stored bytes. A delta member ignores them and has its whole chain
// fetched.
bool MakeFileRangeLocal(HSArchive archive, const char* name, int64_t offset, int64_t length,
                        bool wait, int32_t* status, CompletionCallback* callback, void* userData)
{
    RequestMode mode = ModeOf(wait, status, callback, userData);
    TsrLocalityRecord record;
    if (!LookupMember(archive, name, nullptr, 0, &record))
        return Refuse(mode);
    QueryLock lock(record.archive);
    mode.lock = &lock;
    if (record.entry.patch)
        return MakeDeltaChainLocal(mode, record, name);
    // Nothing is left to fetch, and no request will complete the callback, so that is done here.
    if (offset >= record.entry.sizealloc) {
        mode.Succeed();
        return true;
    }
    length = std::min(length, record.entry.sizealloc - offset);
    const MemberSpans spans = SpansOf(record, offset, length);
    // The MD5s are asked for before the data they cover. With 1000 stored bytes and chunk size
    // 256, the range 300 to 600 needs the 32 MD5 bytes at stored offset 1016. A range up to the
    // stored end has md5Length 0 and takes both in the one read below.
    if (spans.md5Length > 0 && !mode.Read(record.stream, spans.md5Start, spans.md5Length))
        return false;
    return mode.Read(record.stream, spans.dataStart, spans.dataLength);
}

// The offset counts within the stored data and the chunk MD5s behind it, so a caller can reach the
// MD5s too.
bool MakeBlockLocal(HSArchive archive, uint32_t blockIndex, int64_t offset, int64_t length,
                    bool wait)
{
    QueryLock lock(RootArchive(archive));
    if (!lock)
        return false;
    System_SFile::InitializeTables(lock.Get());
    TsrLocalityRecord record;
    record.entry = System_SFile::GetBlockEntry(lock.Get(), blockIndex);
    FillStorage(lock.Get(), &record);
    const int64_t raw = record.RawSize();
    // Also ends the call for an empty block, whose raw size is 0 or less.
    if (offset >= raw)
        return true;
    RequestMode mode;
    mode.wait = wait;
    mode.lock = &lock;
    return mode.Read(record.stream, record.At(offset), std::min(length, raw - offset));
}

bool ReadOpenFileRange(HSFile file, int64_t offset, int64_t length, bool wait, int32_t* status,
                       CompletionCallback* callback, void* userData)
{
    RequestMode mode = ModeOf(wait, status, callback, userData);
    // The offset is used directly as a stored offset, which matches the file's own offset only
    // when the data is neither compressed nor patched.
    if (SFileFileIsCompressed(file))
        KESTRAVE_ASSERT_FAILED("!SFileFileIsCompressed(file)", "");
    if (IsFilePatched(file))
        KESTRAVE_ASSERT_FAILED("!SFileIsPatched(file)", "");
    LocalityHelper::HSFileSource source(file);
    const TsrLocalityRecord& record = source.GetRecord();
    if (!source.IsValid() || record.entry.sizealloc <= 0)
        return Refuse(mode);
    if (offset >= record.entry.sizealloc) {
        mode.Succeed();
        return true;
    }
    QueryLock lock(record.archive);
    mode.lock = &lock;
    // Without a storage stream in the record the file's own stream is read, and the offset is used
    // without the archive's base. With base 512 and entry offset 4096, offset 100 lies at 4708 in
    // the storage stream but at 100 in the file's own.
    File::StreamRecord* stream = record.stream ? record.stream : source.GetFileStream();
    const int64_t at = record.stream ? record.At(offset) : offset;
    return mode.Read(stream, at, std::min(length, record.entry.sizealloc - offset));
}

bool IsFilePatched(HSFile file)
{
    const System_Tesral::StackedHandle* handle = System_Tesral::HandleOfFile(file);
    return handle && handle->block.patch;
}

bool MakeFileRemote(const char* name)
{
    return MakeFileRemote(INVALID_ARCHIVE_HANDLE, name);
}

// Marks only the version found; the base versions of a delta keep their bytes.
bool MakeFileRemote(HSArchive archive, const char* name)
{
    TsrLocalityRecord record;
    if (!LookupMember(archive, name, nullptr, 0, &record))
        return false;
    QueryLock lock(record.archive);
    return MarkRangeRemote(record.stream, record.At(0), record.RawSize());
}

} // namespace Kestrave::Streaming
