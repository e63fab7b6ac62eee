// The repair log, the repair notifications, handle descriptions and the marking of damaged
// ranges remote: RepairChunk for a range of a storage file, MarkOffsetRemote and
// MarkSectionRemote for ranges of a member.
#include "Packages/Tesral/Repair/RepairOnDemand.h"

#include <atomic>
#include <cstdarg>

#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/Repair/RepairInternal.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Packages/Tesral/TesralErrors.h"
#include "System/Debug/Assert.h"
#include "System/Log/Log.h"
#include "System/String/String.h"

using Kestrave::Tesral::SFILE_ERROR_FILE_INVALID;

namespace {

// Turns damaged ranges into positions in the storage file and asks the streaming seam to mark them
// remote, so that a later read fetches them again. RepairChunk takes a position in the storage
// file, while MarkOffsetRemote and MarkSectionRemote take offsets within a member and convert them
// through StorageFilePosition. None of them reads data; that is the caller's next step. The repair
// callbacks are shared by the whole process and held in atomics, and the log and context helpers
// here serve the other repair modules too.
constexpr const char* kRepairLogName = "Logs/repair-on-demand.log";

std::atomic<SFileRepairDetectedFn> s_detected{nullptr};
std::atomic<SFileRepairFailedFn> s_failed{nullptr};
std::atomic<SFileRepairRepairedFn> s_repaired{nullptr};

} // namespace

// Each pointer is replaced on its own, so a notification sent meanwhile on another thread may meet
// a mix of old and new functions. Passing null switches that notification off.
void SFileSetRepairCallbacks(SFileRepairDetectedFn detected, SFileRepairFailedFn failed,
                             SFileRepairRepairedFn repaired)
{
    s_detected.store(detected);
    s_failed.store(failed);
    s_repaired.store(repaired);
}

namespace System_Tesral {

void NotifyRepairDetected(const char* event, int64_t offset, int64_t length)
{
    // The pointer is loaded once into a local, so the function tested is the one called even if
    // the callbacks are replaced in between. The other two notifications do the same.
    if (SFileRepairDetectedFn detected = s_detected.load())
        detected(event, offset, length);
}

void NotifyRepairFailed(const char* context, int64_t offset, int64_t length, const char* reason)
{
    if (SFileRepairFailedFn failed = s_failed.load())
        failed(context, offset, length, reason);
}

void NotifyRepairRepaired(const char* context, int64_t offset, int64_t length)
{
    if (SFileRepairRepairedFn repaired = s_repaired.load())
        repaired(context, offset, length);
}

void RepairLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Kestrave::Log::VPrintf(0, kRepairLogName, format, args);
    va_end(args);
}

// The format must take exactly two strings, the archive name first. With "S-A-%s;F-%s;", no
// archive and the name "a.txt", the text is "S-A-;F-a.txt;".
void BuildRepairContext(const char* format, const StackedHandle* handle,
                        char (&out)[kRepairContextChars])
{
    char archiveName[System_SFile::kArchivePathChars] = {};
    if (handle != nullptr && handle->archivePtr != nullptr)
        System_SFile::FormatArchiveFullName(handle->archivePtr, archiveName, sizeof archiveName);
    const char* name = (handle != nullptr && handle->name != nullptr) ? handle->name : "";
    Kestrave::String::Format(out, int32_t(sizeof out), format, archiveName, name);
}

StackedHandle* StorageHandleOf(StackedHandle* handle)
{
    if (handle == nullptr)
        return nullptr;
    if (handle->archivePtr != nullptr && handle->archivePtr->m_storageHandle != nullptr)
        return handle->archivePtr->m_storageHandle;
    return handle;
}

Kestrave::File::StreamRecord* StorageStreamOf(StackedHandle* handle)
{
    if (handle == nullptr)
        return nullptr;
    // A handle with a stream of its own is served by that stream, even when its archive has a
    // storage handle.
    if (handle->stream != nullptr)
        return handle->stream;
    StackedHandle* storage = StorageHandleOf(handle);
    return storage != nullptr ? storage->stream : nullptr;
}

bool IsStorageReadOnly(Kestrave::File::StreamRecord* stream)
{
    // No stream counts as read-only, so callers need a single test before they try a repair.
    return stream == nullptr || GetStreamingSeam().isStorageReadOnly(stream);
}

int64_t BaseOffsetOf(const StackedHandle* member)
{
    return member->ioHandler != nullptr ? member->ioHandler->baseOffset : member->block.offset;
}

int64_t StorageFilePosition(StackedHandle* member, int64_t position)
{
    StackedHandle* storage = StorageHandleOf(member);
    // Adds the bytes that precede the archive in its file. With a dataOffset of 512, archive
    // position 4096 becomes file position 4608. A handle that is its own storage gets no shift.
    return position + (storage != nullptr && storage != member ? storage->dataOffset : 0);
}

// The offset goes to the seam unchanged, so it must already count from the start of the storage
// file. A null holder or a handle without a stream is still logged and notified, and then fails
// like a refused marking. True means only that the range was marked; the header repair reads and
// verifies it afterwards.
bool RepairChunk(const StackedHandleRef* holder, int64_t offset, int64_t length)
{
    StackedHandle* handle = holder != nullptr ? holder->Get() : nullptr;
    char name[kHandleDescriptionChars];
    DescribeHandle(handle, name, sizeof name);
    RepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", name,
              (long long)offset, int(length));
    NotifyRepairDetected("Section_corrupted", offset, length);
    Kestrave::File::StreamRecord* stream = StorageStreamOf(handle);
    const bool marked =
        stream != nullptr && GetStreamingSeam().markRangeRemote(stream, offset, length);
    char context[kRepairContextChars];
    BuildRepairContext("S-A-%s;F-%s;", handle, context);
    if (marked) {
        RepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n", name,
                  (long long)offset, int(length));
        NotifyRepairRepaired(context, offset, length);
        return true;
    }
    RepairLog("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", name,
              (long long)offset, int(length));
    NotifyRepairFailed(context, offset, length, "make_remote_error");
    ReportErrorFormat(SFILE_ERROR_FILE_INVALID,
                      "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                      "RepairChunk", name, (long long)offset, int(length));
    return false;
}

bool MarkOffsetRemote(StackedHandle* member, int64_t offset, int64_t length)
{
    Kestrave::File::StreamRecord* stream = StorageStreamOf(member);
    if (stream == nullptr)
        return false;
    // The log lines and the error below show this converted file position, not the member offset
    // that was passed in.
    const int64_t position = StorageFilePosition(member, BaseOffsetOf(member) + offset);
    char name[kHandleDescriptionChars];
    DescribeHandle(member, name, sizeof name);
    if (GetStreamingSeam().markRangeRemote(stream, position, length)) {
        RepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", name,
                  (long long)position, int(length));
        return true;
    }
    RepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", name,
              (long long)position, int(length));
    ReportErrorFormat(SFILE_ERROR_FILE_INVALID,
                      "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                      "MarkOffsetRemote", name, (long long)position, int(length));
    return false;
}

bool MarkSectionRemote(StackedHandle* member, int64_t offset, int64_t amount)
{
    System_SFile::Archive* archive = member != nullptr ? member->archivePtr : nullptr;
    Kestrave::File::StreamRecord* stream = StorageStreamOf(member);
    if (archive == nullptr || stream == nullptr)
        return false;
    const System_SFile::BlockEntry& entry = member->block;
    if (amount > entry.sizealloc) {
        KESTRAVE_ASSERT_FAILED("amount <= pEntry->sizealloc", "");
        return false;
    }
    const StreamingSeam& seam = GetStreamingSeam();
    // The section itself is marked first; if that fails, the MD5s behind the data are left alone.
    if (!seam.markRangeRemote(stream, StorageFilePosition(member, entry.offset + offset), amount))
        return false;
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    // Calls from RepairFile end here, because it turns away archives with raw-chunk MD5s
    // beforehand.
    if (chunk == 0)
        return true;
    const int64_t data = entry.sizealloc != 0 ? entry.sizealloc : entry.size;
    // Rounds up to whole chunks, as a partial last chunk has an MD5 too. With 10000 bytes of data
    // and chunks of 4096, that is 3 chunks and 48 bytes.
    const int64_t run = (data + chunk - 1) / chunk * 16;
    if (run > entry.sizealloc) {
        KESTRAVE_ASSERT_FAILED("amount <= pEntry->sizealloc", "");
        return false;
    }
    // All the member's chunk MD5s are marked, not just those of the section, starting right after
    // its data.
    return seam.markRangeRemote(stream, StorageFilePosition(member, entry.offset + data), run);
}

} // namespace System_Tesral
