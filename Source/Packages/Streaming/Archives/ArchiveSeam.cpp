// The locality queries the archive library asks of its storage streams, installed behind its
// streaming seam when streaming starts, and the raw size of member data with its chunk MD5s.
#include "Packages/Streaming/Archives/ArchiveStreaming.h"
#include "Packages/Streaming/FileLayer/FileStackStreaming.h"
#include "Packages/Streaming/Streaming.h"
#include "Packages/Streaming/StreamingInternal.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "System/Debug/Assert.h"

namespace Kestrave::Streaming {
namespace {

// The stream's unit with one reference for the scope, or none.
class UnitScope
{
public:
    // The unit can be null for a stream that has none, so users test the scope before going
    // through the arrow operator.
    explicit UnitScope(File::StreamRecord* stream)
        : m_unit(stream ? FileStack_Streaming::AcquireUnit(stream) : nullptr)
    {}
    ~UnitScope()
    {
        if (m_unit)
            m_unit->Release();
    }
    // A copy would release the same reference a second time.
    UnitScope(const UnitScope&) = delete;
    UnitScope& operator=(const UnitScope&) = delete;

    Storage::StorageUnit* operator->() const { return m_unit; }
    Storage::StorageUnit* Get() const { return m_unit; }
    explicit operator bool() const { return m_unit != nullptr; }

private:
    Storage::StorageUnit* m_unit;
};

bool SeamInitialised()
{
    return IsStreamingInitialized();
}

bool SeamStreamed(File::StreamRecord* stream)
{
    // The temporary scope gives its reference back at the end of this expression, so only the yes
    // or no leaves the function.
    return stream && UnitScope(stream);
}

bool SeamRangeLocal(File::StreamRecord* stream, int64_t offset, int64_t length)
{
    return IsRangeLocal(stream, offset, length) == 1;
}

// The entries are matched by position and must keep the order of the seam's fields. IsRangeLocal
// needs the wrapper above because it answers with a number.
const System_Tesral::StreamingSeam s_seam = {SeamInitialised, SeamStreamed, SeamRangeLocal,
                                             MarkRangeRemote, IsStorageReadOnly};

} // namespace

void InstallArchiveSeam()
{
    // Only the address is handed over; the table has static storage and stays valid.
    System_Tesral::SetStreamingSeam(&s_seam);
}

int32_t IsRangeLocal(File::StreamRecord* stream, int64_t offset, int64_t length)
{
    if (!IsStreamingInitialized() || length == 0)
        return 1;
    UnitScope unit(stream);
    // The unit may be null here, which UnitRangeLocal has to accept.
    return UnitRangeLocal(unit.Get(), offset, length);
}

bool MarkRangeRemote(File::StreamRecord* stream, int64_t offset, int64_t amount)
{
    UnitScope unit(stream);
    // The tests run from left to right, so MarkRemote is reached only with a unit and a backing
    // store.
    return unit && unit->GetBackingStore() && unit->MarkRemote(offset, amount);
}

bool IsStorageReadOnly(File::StreamRecord* stream)
{
    if (!stream) {
        KESTRAVE_ASSERT_FAILED("false", "IsStorageReadOnly - null stream");
        return true;
    }
    UnitScope unit(stream);
    return !unit || !unit->GetBackingStore();
}

// For a count of 1000 and a chunk size of 256 the result is 1064: four chunks, the last one
// partial, with 16 bytes each.
int64_t GetRawSizeWithChunkMD5s(int64_t count, HSArchive archive)
{
    if (count <= 0)
        return count;
    System_Tesral::ArchiveLock lock(archive);
    if (!lock)
        return count;
    System_SFile::Archive* tables = System_SFile::TablesArchive(lock.Get());
    // The chunk size is read before the tables archive is released below.
    const uint32_t chunk = tables ? tables->m_rawChunkMD5Size : lock->m_rawChunkMD5Size;
    if (tables)
        System_SFile::ReleaseTablesArchive(lock.Get(), tables);
    return int64_t(System_SFile::ChunkedSize(uint64_t(count), chunk));
}

} // namespace Kestrave::Streaming
