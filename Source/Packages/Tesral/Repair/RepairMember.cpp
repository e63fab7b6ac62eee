// The repair-on-demand error handler of archive members: sections of stored data and raw chunks
// with their MD5s fetched again through the streaming storage, and cached members deleted and
// read again from the next archive that holds them.
#include <cstring>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/TsrErrorHandler.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Repair/RepairInternal.h"
#include "Packages/Tesral/Repair/RepairOnDemand.h"
#include "Packages/Tesral/TesralErrors.h"
#include "System/Debug/Assert.h"
#include "System/String/String.h"

using Kestrave::Tesral::SFILE_ERROR_FILE_INVALID;

namespace System_Tesral {

namespace {

// Restores damaged member data by marking its range remote in the streaming storage and then
// reading it again into the caller's buffer. The handler methods at the end are the way in: sector
// table errors go to RepairFile, errors of files that cannot be streamed go to RepairCacheFile,
// and a bad MD5 block is repaired in the handler itself. RepairFile turns to RepairCacheFile when
// its first marking fails. Marking has to come before the read, because it is what causes the
// bytes to be fetched again. Results are returned as a bool, with details in the repair log.
constexpr int32_t kAttempts = 3;

// Reads [base offset + offset, + length) of the member's stored bytes straight from the archive's
// storage: under a member that has chunk MD5s its own source would check the chunk again.
bool ReadStored(StackedHandle* member, void* buffer, int64_t offset, uint32_t length)
{
    // The member must not be null here, as BaseOffsetOf dereferences it; both callers check this
    // first. The position passed on is relative to the archive, because reads of the storage stack
    // add the bytes in front of the archive themselves. Marking works on file positions instead
    // and goes through StorageFilePosition.
    StackedHandleRef storage(StorageHandleOf(member));
    uint32_t amount = length;
    // The amount goes in as the wanted length and comes back as the length read, so a short read
    // counts as a failure even when the call succeeds.
    return StackedRead(&storage, buffer, BaseOffsetOf(member) + offset, &amount) &&
           amount == length;
}

bool IsWavName(const char* name)
{
    const size_t length = strlen(name);
    // The length test keeps name + length - 4 inside the string: "wav" has 3 characters and is
    // refused, while ".wav" has 4 and is compared from its first character. Case is ignored, so
    // "A.WAV" matches too.
    return length > 3 && Kestrave::String::CompareNoCase(name + length - 4, ".wav") == 0;
}

} // namespace

// Deletes the member from its own archive, then opens the same name without naming an archive, so
// that another copy can fill the buffer. True means the buffer holds exactly length bytes from
// that copy. The order matters: with the damaged copy still in place, the open by name could find
// it again.
bool RepairCacheFile(StackedHandle* member, void* buffer, int64_t offset, uint32_t length)
{
    char name[kHandleDescriptionChars];
    // The description is taken before the removal, so the later messages do not depend on the
    // state of the handle after it.
    DescribeHandle(member, name, sizeof name);
    char context[kRepairContextChars];
    BuildRepairContext("A-%s;F-%s;", member, context);
    const char* memberName = member != nullptr ? member->name : nullptr;
    const HSArchive owner = (member != nullptr && member->archivePtr != nullptr)
                                ? member->archivePtr->m_handle
                                : INVALID_ARCHIVE_HANDLE;
    // A null or empty name never reaches the removal and counts as not removed, so it ends in the
    // deletion failure below.
    const bool removed =
        memberName != nullptr && *memberName != 0 && SFileRemoveFile(owner, memberName, 0) != 0;
    // WAV files are deleted but not loaded again, so the result is false even when the deletion
    // worked, and the buffer is left untouched. This branch comes before the general failure test
    // and sends no failure notification, only a log line or an error report.
    if (memberName != nullptr && IsWavName(memberName)) {
        if (removed)
            RepairLog("Deleted and skipped reloading cached WAV file %s\n", name);
        else
            ReportErrorFormat(SFILE_ERROR_FILE_INVALID, "%s -  Failed to delete %s",
                              "RepairCacheFile", name);
        return false;
    }
    if (!removed) {
        RepairLog("Failed to delete %s\n", name);
        NotifyRepairFailed(context, offset, length, "delete_file_error");
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID, "%s -  Error in deleting %s", "RepairCacheFile",
                          name);
        return false;
    }
    RepairLog("Successfully deleted %s\n", name);
    HSFile file = nullptr;
    if (SFileOpenFileEx(INVALID_ARCHIVE_HANDLE, memberName, nullptr, 0, &file, nullptr, -1) == 0) {
        RepairLog("Failed to reopen %s\n", name);
        NotifyRepairFailed(context, offset, length, "open_file_error");
        return false;
    }
    // A negative offset is read from the start of the file. The offset counts from the start of
    // the reopened member, not from the archive.
    SFileSetFilePosition(file, offset < 0 ? 0 : offset);
    uint32_t got = 0;
    const bool read = SFileReadFile(file, buffer, length, &got) && got == length;
    // The file is closed before the result is tested, so the failing and the successful path both
    // release it.
    SFileCloseFile(file);
    if (!read) {
        RepairLog("Failed to reload %s\n", name);
        NotifyRepairFailed(context, offset, length, "read_file_error");
        return false;
    }
    RepairLog("Successfully reloaded %s\n", name);
    NotifyRepairRepaired(context, offset, length);
    return true;
}

// Repairs a section in place for archives without raw-chunk MD5s. The early exits for a missing
// archive, for raw-chunk MD5s and for read-only storage come before the detection notification, so
// listeners hear only of sections whose repair is really tried. True means that length bytes were
// read again; their content is not verified here.
bool RepairFile(StackedHandle* member, void* buffer, int64_t offset, uint32_t length)
{
    char name[kHandleDescriptionChars];
    DescribeHandle(member, name, sizeof name);
    RepairLog("Detected TSR sector table error: file = %s, offset = %lld, length = %d\n", name,
              (long long)offset, int(length));
    System_SFile::Archive* archive = member != nullptr ? member->archivePtr : nullptr;
    if (archive == nullptr || archive->m_storageHandle == nullptr) {
        KESTRAVE_ASSERT_FAILED("false", "");
        return false;
    }
    // Members of archives with raw-chunk MD5s are repaired chunk by chunk.
    if (archive->m_rawChunkMD5Size != 0)
        return false;
    if (IsStorageReadOnly(StorageStreamOf(member))) {
        char storageName[kHandleDescriptionChars];
        DescribeHandle(archive->m_storageHandle, storageName, sizeof storageName);
        RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", storageName);
        return false;
    }
    RepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", name,
              (long long)offset, int(length));
    NotifyRepairDetected("Section_corrupted", offset, length);
    // A range that cannot be marked would not be fetched again, so reading it would gain nothing.
    // The whole member is replaced from another archive instead, and the result of that attempt
    // becomes the result here.
    if (!MarkSectionRemote(member, offset, length)) {
        RepairLog("Failed to make remote the section: file = %s, offset = %lld, length = %d\n",
                  name, (long long)offset, int(length));
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID,
                          "%s - Failed to make remote the section: file = %s, offset = %lld, "
                          "length = %d",
                          "RepairFile", name, (long long)offset, int(length));
        return RepairCacheFile(member, buffer, offset, length);
    }
    RepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", name,
              (long long)offset, int(length));
    char context[kRepairContextChars];
    BuildRepairContext("S-A-%s;F-%s;", member, context);
    // At most three reads are made. After each failed read the range is marked again so that the
    // next one fetches it anew, and a marking that fails ends the loop early. With reads failing
    // twice and then succeeding, the range has been marked three times in total.
    for (int32_t attempt = 0; attempt < kAttempts; ++attempt) {
        if (ReadStored(member, buffer, offset, length)) {
            RepairLog("Successfully re-read the bad section: file = %s, offset = %lld, length = "
                      "%d\n",
                      name, (long long)offset, int(length));
            NotifyRepairRepaired(context, offset, length);
            return true;
        }
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID,
                          "%s - Failed to re-read the bad section: file = %s, offset = %lld, "
                          "length = %d",
                          "RepairFile", name, (long long)offset, int(length));
        RepairLog("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n",
                  name, (long long)offset, int(length));
        if (!MarkSectionRemote(member, offset, length))
            break;
    }
    // Both ways out of the loop, used-up attempts and a failed marking, are notified with the same
    // reason.
    NotifyRepairFailed(context, offset, length, "read_error");
    return false;
}

} // namespace System_Tesral

namespace Kestrave::Tesral {

using System_Tesral::NotifyRepairFailed;
using System_Tesral::RepairLog;
using System_Tesral::ReportErrorFormat;

bool TsrRepairOnDemandErrorHandler::HandleInitSectorTableError(System_Tesral::StackedHandle* member,
                                                               void* buffer, int64_t offset,
                                                               uint32_t length)
{
    return System_Tesral::RepairFile(member, buffer, offset, length);
}

bool TsrRepairOnDemandErrorHandler::HandleNonStreamableFileError(
    System_Tesral::StackedHandle* member, void* buffer, int64_t offset, uint32_t amount)
{
    return System_Tesral::RepairCacheFile(member, buffer, offset, amount);
}

// The chunk and MD5 buffers are the caller's: the repair reads the fetched bytes into them.
bool TsrRepairOnDemandErrorHandler::HandleMD5BlockError(System_Tesral::StackedHandle* member,
                                                        const uint8_t* chunk, uint32_t dataLength,
                                                        uint32_t chunkIndex, uint32_t chunkSize,
                                                        uint32_t length, const uint8_t* storedMD5)
{
    char name[System_Tesral::kHandleDescriptionChars];
    System_Tesral::DescribeHandle(member, name, sizeof name);
    const int32_t index = int32_t(chunkIndex);
    RepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", name, index,
              int32_t(length));
    // Sent before the checks below, so listeners learn of a damaged block even when no repair can
    // be tried. The offset argument carries the block's index here, not a byte position.
    System_Tesral::NotifyRepairDetected("MD5block_corrupted", chunkIndex, length);
    if (member == nullptr || member->ioHandler == nullptr || !member->ioHandler->source) {
        KESTRAVE_ASSERT_FAILED("false", "");
        return false;
    }
    // Leaves without a failure notification, as nothing has been marked or changed yet.
    if (System_Tesral::IsStorageReadOnly(System_Tesral::StorageStreamOf(member)))
        return false;
    char context[System_Tesral::kRepairContextChars];
    System_Tesral::BuildRepairContext("M-A-%s;F-%s;", member, context);

    // Widened to 64 bits before the multiplication, which could otherwise wrap for large members.
    // Block 3 with a chunk size of 4096 starts at 12288, counted from the member's base offset.
    const int64_t offset = int64_t(chunkIndex) * chunkSize;
    if (!System_Tesral::MarkOffsetRemote(member, offset, length)) {
        RepairLog("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, "
                  "amount = %d)\n",
                  name, index, int32_t(length));
        NotifyRepairFailed(context, chunkIndex, length, "make_remote_error");
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID,
                          "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                          "HandleMD5BlockError", name, index, int32_t(length));
        return false;
    }
    // ReadStored goes around the member's own source, which would check this chunk against its MD5
    // again while the repair is still under way.
    if (!System_Tesral::ReadStored(member, const_cast<uint8_t*>(chunk), offset, length)) {
        RepairLog("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", name,
                  (long long)offset, length);
        NotifyRepairFailed(context, offset, length, "read_data_error");
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID,
                          "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                          "HandleMD5BlockError", name, (long long)offset, length);
        return false;
    }
    RepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", name,
              (long long)offset, length);
    System_Tesral::NotifyRepairRepaired(context, chunkIndex, length);

    // The MD5s follow the member's data directly, 16 bytes for each chunk in chunk order. With
    // 10000 bytes of data, the MD5 of chunk 2 lies at 10000 + 32 = 10032.
    const int64_t md5Offset = int64_t(dataLength) + int64_t(chunkIndex) * 16;
    // The stored MD5 is fetched again as well, since the mismatch may come from a damaged digest
    // and not from the data. If this step fails the result is false, although the chunk buffer
    // already holds the new data.
    if (!System_Tesral::MarkOffsetRemote(member, md5Offset, 16)) {
        RepairLog("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, "
                  "amount = %d)\n",
                  name, index, 16);
        NotifyRepairFailed(context, chunkIndex, 16, "make_remote_error");
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID,
                          "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = "
                          "%d)",
                          "HandleMD5BlockError", name, index, 16);
        return false;
    }
    if (!System_Tesral::ReadStored(member, const_cast<uint8_t*>(storedMD5), md5Offset, 16)) {
        RepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", name,
                  (long long)md5Offset, 16u);
        NotifyRepairFailed(context, md5Offset, 16, "read_md5_error");
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID,
                          "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                          "HandleMD5BlockError", name, (long long)md5Offset, 16u);
        return false;
    }
    RepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", name,
              (long long)md5Offset, 16u);
    System_Tesral::NotifyRepairRepaired("MD5block_repaired", chunkIndex, 16);
    // Says only that the chunk and its MD5 were both read again. No digest is computed here, so
    // comparing the two is left to the caller.
    return true;
}

} // namespace Kestrave::Tesral
