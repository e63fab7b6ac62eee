// The streaming side's view of one archive member: where its stored bytes lie in the storage
// stream of the archive that holds it, the step from a delta member to its base version, the
// archive lock that the queries hold and leave while they wait, and the requests of one range.
#pragma once

#include <cstdint>

#include "Packages/Streaming/Requests/Request.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/Format/TsrFormat.h"

namespace Kestrave::Streaming {

// The archive that holds a member, its storage stream and a copy of the member's block entry.
struct TsrLocalityRecord
{
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    File::StreamRecord* stream = nullptr;
    int64_t base = 0;        // stream position of the archive's offset 0
    uint32_t chunk = 0;      // raw-chunk MD5 size K (0: none)
    uint32_t sectorSize = 0; // the archive's sector size
    System_SFile::BlockEntry entry = {};

    // Stream position of a stored offset of the member.
    int64_t At(int64_t offset) const { return base + entry.offset + offset; }
    // The member's stored bytes with their chunk MD5s.
    int64_t RawSize() const;
};

// Fills the record's storage fields from the archive (a view's from its parent).
void FillStorage(System_SFile::Archive* archive, TsrLocalityRecord* record);
// Looks the member up (archive 0: every open archive; an all-zero MD5: any version) and fills
// the record with the archive it was found in.
bool LookupMember(HSArchive archive, const char* name, const uint8_t md5[16], uint32_t flags,
                  TsrLocalityRecord* record);

// The archive at the root of a chain of views.
HSArchive RootArchive(HSArchive archive);

enum class DeltaStep
{
    None,  // the member is no delta
    Moved, // the record now describes the base version
    Failed,
};
// From a delta member to the version it patches, looked for in the archives after its own.
DeltaStep NextDeltaBase(TsrLocalityRecord* record, const char* name);

class QueryLock;

// The stored bytes of [offset, + length) of a member and, where it has chunk MD5s, the MD5s that
// cover them (the member's MD5s follow its stored data).
struct MemberSpans
{
    int64_t dataStart;
    int64_t dataLength;
    int64_t md5Start;
    int64_t md5Length; // 0 without chunk MD5s
};
// A range that ends at the stored end takes the member's whole MD5 area with its data.
MemberSpans SpansOf(const TsrLocalityRecord& record, int64_t offset, int64_t length);
// Presence of the member and of every base version of its delta chain: 1, 0, or -1 for a
// broken chain. The lock is moved along the chain.
int32_t IsChainLocal(TsrLocalityRecord record, const char* name, QueryLock* lock);

// A reference on an archive whose mutex is held, and left on demand while the holder waits.
class QueryLock
{
public:
    explicit QueryLock(HSArchive archive);
    ~QueryLock();
    QueryLock(const QueryLock&) = delete;
    QueryLock& operator=(const QueryLock&) = delete;

    // Leaves the current archive and holds another.
    void Move(HSArchive archive);
    void Leave();
    void Enter();
    explicit operator bool() const { return bool(m_ref); }
    System_SFile::Archive* Get() const { return m_ref.Get(); }

private:
    System_Tesral::ArchiveLock m_ref;
    bool m_held = false;
};

// How a range is asked for: ReadSync with the status (the lock, when given, left while it waits)
// or ReadAsync with the callback.
struct RequestMode
{
    bool wait = false;
    int32_t* status = nullptr;
    CompletionCallback* callback = nullptr;
    void* userData = nullptr;
    QueryLock* lock = nullptr;

    bool Read(File::StreamRecord* stream, int64_t offset, int64_t length) const;
    // Completes the callback of an asynchronous request with success.
    void Succeed() const;
};

// A completion that hands its outcome on to the caller's callback (counted, may be null).
class ForwardingCallback : public CompletionCallback
{
protected:
    explicit ForwardingCallback(CompletionCallback* caller) : m_caller(caller)
    {
        if (m_caller)
            m_caller->AddRef();
    }
    // The caller's callback fails unless ok, and loses this reference.
    void Forward(bool ok)
    {
        if (!m_caller)
            return;
        if (!ok)
            m_caller->m_success = false;
        m_caller->Release();
    }

    CompletionCallback* m_caller;
};

// Fetches a member and every base version of its delta chain.
bool MakeDeltaChainLocal(const RequestMode& mode, const TsrLocalityRecord& record,
                         const char* name);

} // namespace Kestrave::Streaming
