// Repair of a version-3 archive header whose MD5 failed: the header's range is fetched again
// and read back until its MD5 matches, at most three times.
#include <cstring>

#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/Repair/RepairInternal.h"
#include "Packages/Tesral/Repair/RepairOnDemand.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Util/MD5.h"
#include "System/Debug/Assert.h"

namespace System_Tesral {

namespace {

constexpr int64_t kHeaderBytes = 208;
constexpr int32_t kAttempts = 3;

// Whether the bytes read claim a version-3 header at all: an older version or a shorter header
// is no repaired header, and the next attempt follows without a message.
bool ClaimsVersion3(const uint8_t* header)
{
    return System_SFile::LoadLE16(header + 12) >= 2 &&
           System_SFile::LoadLE32(header + 4) >= uint32_t(kHeaderBytes);
}

bool DigestMatches(const uint8_t* header)
{
    uint8_t digest[16];
    Kestrave::Util::MD5::Compute(digest, header, 192);
    return std::memcmp(digest, header + 192, sizeof digest) == 0;
}

} // namespace

bool HandleTSRHeaderV3Error(const StackedHandleRef* holder, uint8_t* buffer, int64_t offset,
                            int64_t length)
{
    StackedHandle* storage = holder != nullptr ? holder->Get() : nullptr;
    char name[kHandleDescriptionChars];
    DescribeHandle(storage, name, sizeof name);
    RepairLog("Detected Tesral v3 header error: file = %s, offset = %lld, length = %d\n", name,
              (long long)offset, int(length));
    if (length < kHeaderBytes || length > int64_t(UINT32_MAX) || buffer == nullptr) {
        KESTRAVE_ASSERT_FAILED("false", "");
        return false;
    }
    if (storage == nullptr || IsStorageReadOnly(StorageStreamOf(storage))) {
        RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", name);
        return false;
    }
    for (int32_t attempt = 0; attempt < kAttempts; ++attempt) {
        if (!RepairChunk(holder, offset, length))
            return false;
        // Reads of the storage stack are moved by the bytes in front of the archive.
        uint32_t amount = uint32_t(length);
        const bool read = StackedRead(holder, buffer, offset - storage->dataOffset, &amount) &&
                          amount == uint32_t(length);
        if (read && !ClaimsVersion3(buffer))
            continue;
        if (read && DigestMatches(buffer)) {
            RepairLog("Successfully re-read and verify the bad tsr header: file = %s, offset = "
                      "%lld, length = %d\n",
                      name, (long long)offset, int(length));
            return true;
        }
        ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_INVALID,
                          "%s - Failed to re-read and verify the bad tsr header: file = %s, "
                          "offset = %lld, length = %d",
                          "HandleTSRHeaderV3Error", name, (long long)offset, int(length));
        RepairLog("Failed to re-read and verify the bad tsr header: file = %s, offset = %lld, "
                  "length = %d\n",
                  name, (long long)offset, int(length));
    }
    return false;
}

} // namespace System_Tesral
