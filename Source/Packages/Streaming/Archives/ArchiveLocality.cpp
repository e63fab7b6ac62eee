// Presence and present amounts of archive members and blocks, the completeness of an archive's
// storage, and existing partial files registered as manifest entries.
#include <algorithm>
#include <memory>

#include "Packages/Streaming/Archives/ArchiveMembers.h"
#include "Packages/Streaming/Archives/ArchiveStreaming.h"
#include "Packages/Streaming/Archives/LocalityHelper.h"
#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "Packages/Streaming/Storage/StorageTracker.h"
#include "Packages/Streaming/Streaming.h"
#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "System/File/File.h"

namespace Kestrave::Streaming {
namespace {

// Read, share read, existing only; else read and write, shared.
constexpr uint32_t kOpenPartialRead = 0x1005;
constexpr uint32_t kOpenPartialShared = 0x100F;
// The server path of registered partial files.
constexpr const char* kPartialServerPath = "xim-lcenzse0-ajpj";

// An invalid source answers false, so a caller cannot tell it from a range whose bytes are absent.
bool RangeLocal(std::unique_ptr<LocalityHelper::Source> source, int64_t offset, int64_t length)
{
    if (!source->IsValid())
        return false;
    // The source names its archive before the move below, after which the pointer is null. The
    // lock is declared before the helper, so it is still held when the helper is destroyed.
    QueryLock lock(source->GetArchive());
    IsLogicalLocalHelper helper(std::move(source), offset, length);
    return helper.Run();
}

// Adds to both counters through the helper and leaves them untouched for an invalid source.
void CountRange(std::unique_ptr<LocalityHelper::Source> source, int64_t offset, int64_t length,
                int64_t* present, int64_t* asked)
{
    if (!source->IsValid())
        return;
    QueryLock lock(source->GetArchive());
    GetIsLogicalLocalAmountHelper helper(std::move(source), offset, length, present, asked);
    helper.Run();
}

// Reads the footer of the file at path, opened read-only or, failing that (with shared), for
// reading and writing; false when it opens in neither mode or has no valid footer.
bool ReadFooter(const char* path, bool shared, int32_t* chunkSize, int64_t* logicalSize,
                int32_t* fileVersion)
{
    File::StreamRecord* stream = nullptr;
    // The second mode is tried only with shared set and after the first has failed; a null path
    // ends here before anything is opened.
    if (!path || (!File::Open(path, kOpenPartialRead, &stream) &&
                  (!shared || !File::Open(path, kOpenPartialShared, &stream))))
        return false;
    // The result is kept in a local so that the stream is closed whether or not the footer is
    // valid.
    const bool valid =
        Storage::ReadPartialFileInfo(stream, nullptr, chunkSize, logicalSize, fileVersion);
    File::Close(stream);
    return valid;
}

} // namespace

int32_t IsLogicalLocal(HSArchive archive, const char* name)
{
    if (!IsStreamingInitialized())
        return 1;
    TsrLocalityRecord record;
    if (!LookupMember(archive, name, nullptr, 0, &record))
        return -1;
    // The lock is taken on the archive the member was found in, since the handle passed in may
    // stand for every open archive. IsChainLocal moves this same lock along the chain, and its
    // destructor leaves whichever archive it holds last.
    QueryLock lock(record.archive);
    return IsChainLocal(record, name, &lock);
}

int32_t IsFileLogicalLocal(const char* name)
{
    return IsLogicalLocal(INVALID_ARCHIVE_HANDLE, name);
}

int32_t IsFileLogicalLocalInArchive(const char* name, const char* archiveName)
{
    // A null archive name ends like an archive that is not open: the answer is 1, and no search
    // through every open archive starts.
    const HSArchive archive = archiveName ? SFileFindArchive(archiveName) : INVALID_ARCHIVE_HANDLE;
    return archive == INVALID_ARCHIVE_HANDLE ? 1 : IsLogicalLocal(archive, name);
}

int32_t IsFileLogicalLocalInHandle(HSArchive archive, const char* name)
{
    return IsLogicalLocal(archive, name);
}

bool IsLogicalLocalRange(HSArchive archive, const char* name, int64_t offset, int64_t length)
{
    if (!IsStreamingInitialized())
        return true;
    return RangeLocal(std::make_unique<LocalityHelper::PathSource>(archive, name), offset, length);
}

bool IsOpenFileRangeLocal(HSFile file, int64_t offset, int64_t length)
{
    if (!IsStreamingInitialized())
        return true;
    return RangeLocal(std::make_unique<LocalityHelper::HSFileSource>(file), offset, length);
}

// Looks only at the block's own stored bytes and chunk MD5s; a delta chain is not followed. Every
// answer of IsRangeLocal other than 1 becomes 0.
int32_t IsBlockLocal(HSArchive archive, uint32_t blockIndex)
{
    QueryLock lock(RootArchive(archive));
    if (!lock)
        return 1;
    // The block entry is read from the archive's tables next, so they are set up first.
    System_SFile::InitializeTables(lock.Get());
    TsrLocalityRecord record;
    // The record gets no archive handle here: At and RawSize need only the entry and the storage
    // fields.
    record.entry = System_SFile::GetBlockEntry(lock.Get(), blockIndex);
    FillStorage(lock.Get(), &record);
    return IsRangeLocal(record.stream, record.At(0), record.RawSize()) == 1 ? 1 : 0;
}

// Counts stored bytes, not logical ones, and only those of the version found. With 1000 stored
// bytes and a chunk size of 256, the range 300 to 600 touches chunks 1 and 2, so asked grows by
// 300 data bytes and 32 MD5 bytes.
void GetFileRangeLocalAmount(HSArchive archive, const char* name, int64_t offset, int64_t amount,
                             int64_t* present, int64_t* asked)
{
    TsrLocalityRecord record;
    if (!LookupMember(archive, name, nullptr, 0, &record))
        return;
    // A range that starts at or behind the stored end adds nothing to either counter, and the
    // subtraction below stays positive.
    if (offset >= record.entry.sizealloc)
        return;
    QueryLock lock(record.archive);
    // With 1000 stored bytes, offset 900 and amount 300 this leaves 100. The range then ends at
    // the stored end, where SpansOf puts the MD5 area into the data span.
    amount = std::min(amount, record.entry.sizealloc - offset);
    const MemberSpans spans = SpansOf(record, offset, amount);
    auto count = [&](int64_t start, int64_t length) {
        // An empty span is not asked for; md5Length is 0 without chunk MD5s and for a range that
        // reaches the stored end.
        const int64_t local = length > 0 ? GetLocalAmount(record.stream, start, length) : 0;
        *present += local >= 0 ? local : length; // storage that is not streamed holds it all
        *asked += length;
    };
    // Two separate counts, because the MD5s follow all of the member's data and need not adjoin
    // the range.
    count(spans.dataStart, spans.dataLength);
    count(spans.md5Start, spans.md5Length);
}

// Both sums stay 0 for a member that is not found or a range behind its stored end, and the answer
// is then true.
bool IsFileRangeLocal(HSArchive archive, const char* name, int64_t offset, int64_t amount)
{
    int64_t present = 0;
    int64_t asked = 0;
    GetFileRangeLocalAmount(archive, name, offset, amount, &present, &asked);
    return present >= asked;
}

void GetLogicalLocalAmount(HSArchive archive, const char* name, int64_t offset, int64_t length,
                           int64_t* present, int64_t* asked)
{
    CountRange(std::make_unique<LocalityHelper::PathSource>(archive, name), offset, length, present,
               asked);
}

void GetOpenFileLogicalLocalAmount(HSFile file, int64_t offset, int64_t length, int64_t* present,
                                   int64_t* asked)
{
    CountRange(std::make_unique<LocalityHelper::HSFileSource>(file), offset, length, present,
               asked);
}

void GetFileLocalAmount(const char* name, int64_t* present, int64_t* asked)
{
    GetFileLocalAmount(INVALID_ARCHIVE_HANDLE, name, present, asked);
}

void GetFileLocalAmount(HSArchive archive, const char* name, int64_t* present, int64_t* asked)
{
    auto source = std::make_unique<LocalityHelper::PathSource>(archive, name);
    // The size is read in a statement of its own: the order in which arguments are evaluated is
    // not fixed, so the move could otherwise empty source first.
    const int64_t size = source->GetBlockEntry().size;
    CountRange(std::move(source), 0, size, present, asked);
}

void GetFileLocalAmount(HSFile file, int64_t* present, int64_t* asked)
{
    auto source = std::make_unique<LocalityHelper::HSFileSource>(file);
    const int64_t size = source->GetBlockEntry().size;
    CountRange(std::move(source), 0, size, present, asked);
}

void GetStorageTotals(int64_t* present, int64_t* logical)
{
    Storage::GetStorageTracker()->GetTotals(present, logical);
}

// Compares the storage size with the archive's end. For an end of 1000, a size of 1000 is complete
// and 900 is not; at 1200 the surplus decides, which a writable archive may have and which is
// otherwise checked as a partial file.
bool IsArchiveFileComplete(HSArchive archive)
{
    System_Tesral::ArchiveLock lock(archive);
    if (!lock || lock->m_storageHandle == nullptr)
        return false;
    System_Tesral::StackedHandleRef storage(lock->m_storageHandle);
    int64_t size = 0;
    if (!System_Tesral::StackedGetSize(&storage, &size))
        return false;
    const int64_t end = lock->m_archiveEnd;
    if (size == end)
        return true;
    if (size < end)
        return false;
    if (lock->m_flags & System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION)
        return true;
    // The stream is longer than the archive and not writable, so the bytes behind the end may
    // belong to partial-file bookkeeping, and size alone proves nothing.
    return Storage::IsPartialFileComplete(storage.Get()->stream, end, size);
}

bool RegisterPartialFile(const char* path, int32_t* outChunkSize, int64_t* outLogicalSize,
                         int32_t* outFileVersion)
{
    int32_t chunkSize = 0;
    int64_t logicalSize = 0;
    int32_t fileVersion = 0;
    if (!ReadFooter(path, true, &chunkSize, &logicalSize, &fileVersion))
        return false;
    // The outputs are written only after the footer proved valid, so on failure the caller's
    // values stay as they were. Each pointer may be null.
    if (outChunkSize)
        *outChunkSize = chunkSize;
    if (outLogicalSize)
        *outLogicalSize = logicalSize;
    if (outFileVersion)
        *outFileVersion = fileVersion;
    Manifests::FileItem item(path);
    // The entry's path value is the same for every registered file; the local path goes into
    // transportitem.
    item.SetValue("path", kPartialServerPath);
    item.SetValue("transportitem", path);
    item.m_Size = logicalSize;
    item.m_FileVersion = fileVersion;
    item.m_Flags = 0;
    item.m_Priority = -1;
    // The store keys the entry by its normalised absolute path.
    GetManifestInfo()->AddFileItem(path, item);
    return true;
}

bool RegisterPartialFile(const char* path)
{
    return RegisterPartialFile(path, nullptr, nullptr, nullptr);
}

// Tries the read-only mode alone, so a file that opens only for reading and writing answers false
// here although RegisterPartialFile would accept it.
bool IsPartialFile(const char* path)
{
    return ReadFooter(path, false, nullptr, nullptr, nullptr);
}

} // namespace Kestrave::Streaming
