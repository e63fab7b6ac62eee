// The writing handlers of archive members: whole-file appends and sectored, compressed writes.
#include "Packages/Tesral/IO/WriteHandler.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "Packages/Tesral/ArchiveObject/BlockEntries.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "System/Debug/Assert.h"

namespace System_Tesral {

using System_SFile::Archive;
using System_SFile::BlockEntry;

namespace {

// Writes member data front to back through the source handle and keeps the block entry in step
// with the stored bytes. The first write of a new member reserves its place in the archive;
// reaching the declared size, or a Finish that comes earlier, settles the sizes, returns unused
// room and stores the entry. The sectored writer cuts the data into units, compresses each and
// stores the offset table last, while the in-place writers replace a whole member in one call. A
// failed send is remembered by the appending writers, which then refuse further data.
constexpr const char* kTooLarge =
    "Individual Files over 2GB are not supported within a Tesral, please split the file.";

// Stores the handle's entry into its archive's block table (not for handles without a block:
// the user-data area, a compressor). The table grows under the archive's lock as members are
// created, so the entry is stored under it; the caller holds no reservation lock (that one
// comes after the archive's).
void StoreEntry(StackedHandle* handle)
{
    // The index test below also filters out kNoBlockIndex, which lies far above a real block
    // count. It must run under the lock, because the count changes as the table grows.
    if (handle->archivePtr == nullptr)
        return;
    Kestrave::Lock::AutoLock lock(&handle->archivePtr->m_mutex);
    if (handle->blockIndex < System_SFile::GetBlockCount(handle->archivePtr))
        System_SFile::SetBlockEntry(handle->archivePtr, handle->blockIndex, handle->block);
}

// Whether the handle's stored bytes still need a place: a negative offset of the user-data area
// (kNoBlockIndex) is its place before the archive's header.
bool NeedsPlace(const StackedHandle* handle, int64_t baseOffset)
{
    return baseOffset < 0 && handle->blockIndex != kNoBlockIndex;
}

bool AssertWritable(uint32_t amount)
{
    // Amounts are unsigned, so one of 2 GiB or more turns negative here: 0x7FFFFFFF passes and
    // 0x80000000 is refused.
    if (int32_t(amount) >= 0)
        return true;
    KESTRAVE_ASSERT_FAILED("amount >= 0", kTooLarge);
    return false;
}

// Succeeds only if the whole length went out: the layers report the amount through the same
// record, so a short write counts as a failure. The cast is needed because reads and writes share
// one buffer field.
bool SendWrite(StackedHandle* source, const void* data, int64_t position, uint32_t length)
{
    StackParms parms = {};
    parms.op = kOpWrite;
    parms.handle = source;
    parms.buffer = const_cast<void*>(data);
    parms.offset = position;
    parms.amount = length;
    return SendHandleRequest(source, &parms) && parms.amount == length;
}

// A member whose bytes could not all be written: its archive's session must not commit it.
void MarkWriteFailed(StackedHandle* handle, bool* failed)
{
    *failed = true;
    // The flag sits on the archive so that it outlives this handler and its handle.
    if (handle->archivePtr != nullptr)
        handle->archivePtr->m_memberWriteFailed = true;
}

} // namespace

void WriteChecksums::Update(const void* data, uint32_t length)
{
    // The sums start lazily, so one object can serve several members in turn; Store ends a run and
    // the next Update begins a new one.
    if (!started) {
        crc = uint32_t(crc32(0, nullptr, 0));
        Kestrave::Util::MD5::Init(&md5);
        started = true;
    }
    crc = uint32_t(crc32(crc, static_cast<const Bytef*>(data), length));
    Kestrave::Util::MD5::Update(&md5, data, length);
}

void WriteChecksums::Store(Archive* archive, BlockEntry* entry)
{
    // With no data seen, an empty update sets the start values, so an empty member gets the
    // checksums of empty input and not leftover state.
    if (!started)
        Update(nullptr, 0);
    // Only the sums the archive asks for are copied. Without an archive the entry stays as it was.
    const uint32_t flags = archive != nullptr ? archive->m_checksumFlags : 0;
    uint8_t digest[16];
    Kestrave::Util::MD5::Final(&md5, digest);
    started = false;
    if (flags & Kestrave::Tesral::TSR_ATTRIB_CRC)
        entry->crc32 = crc;
    if (flags & Kestrave::Tesral::TSR_ATTRIB_MD5)
        memcpy(entry->md5, digest, sizeof(digest));
}

// The need for a place is noted now because the first Write fills in baseOffset, after which
// Finish could no longer tell a new member from an existing one.
TesralReadWriteHandler::TesralReadWriteHandler(StackedHandle* owner)
    : TesralReadHandler(owner), m_newMember(NeedsPlace(owner, baseOffset))
{}

// Accepts only the next bytes in sequence, up to the larger of the stored and logical sizes. With
// size 100 and sizealloc 0, 60 bytes at 0 and then 40 at 60 are taken, but 41 at 60 are refused.
bool TesralReadWriteHandler::Write(const void* buffer, int64_t offset, uint32_t amount)
{
    BlockEntry& block = handle->block;
    if (offset != int64_t(written) ||
        offset + int64_t(amount) > (block.sizealloc > block.size ? block.sizealloc : block.size))
        return false;
    if (!AssertWritable(amount))
        return false;
    Archive* archive = handle->archivePtr;
    if (NeedsPlace(handle, baseOffset) && archive != nullptr) {
        // A free block taken is an entry of the block table: the archive's lock first, the
        // reservation's inside it.
        Kestrave::Lock::AutoLock lock(&archive->m_mutex);
        // The table's current entry replaces the handle's copy before the room is worked out from
        // it.
        if (handle->blockIndex < System_SFile::GetBlockCount(archive))
            block = System_SFile::GetBlockEntry(archive, handle->blockIndex);
        // Room for the whole member is taken at its first write, so later writes need no further
        // reservation. Finish needs this figure to give back the rest.
        m_reserved = block.sizealloc != 0 ? block.sizealloc : block.size;
        baseOffset = System_SFile::ReserveBlock(archive, m_reserved, true, false);
        block.offset = baseOffset;
        // StoreEntry locks the same archive mutex again on this thread, so that mutex has to be
        // re-entrant.
        StoreEntry(handle);
    }
    // Stops when no place was obtained, or when an earlier send failed, since later bytes would
    // then follow a gap.
    if (NeedsPlace(handle, baseOffset) || m_writeFailed)
        return false;
    if (!SendWrite(source.Get(), buffer, baseOffset + offset, amount)) {
        MarkWriteFailed(handle, &m_writeFailed);
        return false;
    }
    written += amount;
    // The last expected byte completes the entry here, without waiting for Finish.
    if (int64_t(written) == block.size) {
        block.sizealloc = written;
        block.flags |= System_SFile::TSR_FILE_EXISTS;
        StoreEntry(handle);
    }
    return true;
}

bool TesralReadWriteHandler::Finish()
{
    // An existing member keeps its place and entry, so there is nothing to settle.
    if (!m_newMember)
        return true;
    BlockEntry& block = handle->block;
    Archive* archive = handle->archivePtr;
    if (written == 0 && NeedsPlace(handle, baseOffset)) {
        // Nothing was written: the member ends empty, owns no stored bytes and gives back the
        // room promised to it (else its entry would claim bytes at the archive's start).
        if (archive != nullptr && block.size > 0) {
            Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
            // The promise was counted with its chunk overhead, so the same ChunkedSize has to be
            // subtracted. The size is zeroed below, which keeps a second call from subtracting it
            // again.
            archive->m_outstandingReservation -= int64_t(
                System_SFile::ChunkedSize(uint64_t(block.size), archive->m_rawChunkMD5Size));
        }
        block.offset = 0;
        block.size = 0;
        block.sizealloc = 0;
        block.flags |= System_SFile::TSR_FILE_EXISTS;
        StoreEntry(handle);
    }
    if (expectedSize != 0 && expectedSize == int64_t(written))
        return true;
    if (m_writeFailed) {
        // A kept size of 0 gives back the whole reserved range.
        if (archive != nullptr)
            System_SFile::ShrinkReservation(archive, baseOffset, m_reserved, 0);
        return false;
    }
    // The member ended early: with 100 bytes reserved and 60 written, the reservation shrinks to
    // 60 and both sizes become 60.
    if (int64_t(written) != block.size && baseOffset >= 0) {
        if (archive != nullptr)
            System_SFile::ShrinkReservation(archive, baseOffset, m_reserved, written);
        block.size = written;
        block.sizealloc = written;
        block.flags |= System_SFile::TSR_FILE_EXISTS;
        StoreEntry(handle);
    }
    return true;
}

// Each 16-bit type is split into a pair, low byte first: 0x1234 gives {0x34, 0x12}. An empty list
// gets one default pair, so the compressor always has a method to try.
SectorReadWriteHandler::SectorReadWriteHandler(StackedHandle* owner) : SectorReadHandler(owner)
{
    Archive* archive = handle->archivePtr;
    if (archive != nullptr)
        for (uint16_t type : archive->m_compressionTypes)
            compressionList.push_back({uint8_t(type & 0xFF), uint8_t(type >> 8)});
    if (compressionList.empty())
        compressionList.push_back({0x02, 0});
    m_newMember = NeedsPlace(handle, baseOffset);
    // The declared size is room already promised to this member. It is used up by the first stored
    // byte or returned in FinishSectors, and set to 0 either way so that it counts once.
    if (m_newMember)
        m_promised = handle->block.size;
    // Reads of a member being written are not served: its tables are not stored yet.
    handle->readHook = nullptr;
}

// Full units, then the remainder: for size 10000 and unit 4096, sectors 0 and 1 give 4096 and
// sector 2 gives 1808. The sector must not start beyond the size, or the unsigned subtraction
// wraps.
uint32_t SectorReadWriteHandler::UnitLength(uint32_t sector) const
{
    const int64_t logical = handle->block.size;
    const uint64_t size = uint64_t(logical > 0 ? logical : 0);
    const uint64_t start = uint64_t(sector) * m_unitSize;
    return uint32_t(std::min<uint64_t>(m_unitSize, size - start));
}

// Chooses the layout from block.size, which must be final by now. Entry i of the table is where
// sector i starts, relative to the member, and entry i + 1 is where it ends.
void SectorReadWriteHandler::SetUpTable()
{
    BlockEntry& block = handle->block;
    const uint32_t archiveSector =
        handle->archivePtr != nullptr ? handle->archivePtr->m_sectorSize : 4096;
    sectorCount = uint32_t(CountSectors(block.size, archiveSector));
    m_singleUnit = sectorCount < 2 || (block.flags & TSR_FILE_SINGLESECTOR);
    // Fewer than two sectors, or the flag already set, means one unit at offset 0 with no stored
    // table. An empty member also becomes one unit, of length 0.
    if (m_singleUnit) {
        sectorCount = 1;
        m_unitSize = uint32_t(block.size > 0 ? block.size : 0);
        block.flags |= TSR_FILE_SINGLESECTOR;
        block.flags &= ~System_SFile::TSR_FILE_SECTOR_COMPRESSED;
        m_table.assign(2, 0);
    } else {
        m_unitSize = archiveSector;
        m_table.assign(sectorCount + 2, 0);
        // Sectors begin right behind the table. Three sectors need five entries (three starts, the
        // end of the data, the end of the checksums), so the first sector starts at byte 20.
        m_table[0] = 4 * sectorCount + 8;
    }
    m_tableReady = true;
}

bool SectorReadWriteHandler::WriteStored(const void* data, int64_t offset, uint32_t length)
{
    if (!AssertWritable(length))
        return false;
    if (baseOffset < 0) {
        Archive* archive = handle->archivePtr;
        if (archive == nullptr)
            return false;
        // No unit is stored larger than it is (the compressor keeps the smaller form), nor is
        // the checksum table larger than its entries: the member's room is known at its first
        // stored byte, and is its own at once.
        const int64_t logical = handle->block.size > 0 ? handle->block.size : 0;
        // The extra room is the table (4 per sector plus 8) and the unpacked checksums (4 per
        // sector). For 10000 bytes in three sectors this is 10000 + 24 + 8 = 10032.
        m_storedBound = m_singleUnit ? int64_t(m_unitSize) : logical + 8 * int64_t(sectorCount) + 8;
        baseOffset = System_SFile::ReserveAppend(archive, m_storedBound, m_promised);
        // The reservation has taken over the promise, so FinishSectors must not return it as well.
        m_promised = 0;
        handle->block.offset = baseOffset;
    }
    if (m_writeFailed)
        return false;
    if (!SendWrite(source.Get(), data, baseOffset + offset, length)) {
        MarkWriteFailed(handle, &m_writeFailed);
        return false;
    }
    return true;
}

// Compresses one unit into m_compressed and sets the offset of the next. Each offset builds on the
// one before, so sectors must come in ascending order.
bool SectorReadWriteHandler::CompressSector(const uint8_t* data, uint32_t sector, uint32_t length,
                                            uint32_t* size)
{
    // The output buffer is as long as the input, which caps the stored size; at least one byte
    // keeps its pointer valid.
    m_compressed.resize(std::max<size_t>(length, 1));
    *size = length;
    bool needsChecksum = false;
    if (!System_SComp::Compress(m_compressed.data(), size, &needsChecksum, data, length,
                                uint32_t(compressionList.size()), compressionList.data()))
        return false;
    if (needsChecksum && sectorCount > 1) {
        if (m_checksums.empty())
            m_checksums.assign(sectorCount, 0);
        // The sum covers the compressed bytes and starts from 0, not Adler-32's usual 1. Zero in
        // the table marks a sector without a checksum, so a real sum of 0 is stored as 0xFFFFFFFF.
        uint32_t sum = uint32_t(adler32(0, m_compressed.data(), *size));
        m_checksums[sector] = sum == 0 ? 0xFFFFFFFF : sum;
    }
    m_table[sector + 1] = m_table[sector] + *size;
    return true;
}

bool SectorReadWriteHandler::WriteSector(const uint8_t* data, uint32_t sector, uint32_t length)
{
    uint32_t size = 0;
    return CompressSector(data, sector, length, &size) &&
           WriteStored(m_compressed.data(), m_table[sector], size);
}

// Cuts the incoming bytes into units and keeps an incomplete one in m_pending for the next call.
// For size 10000 and unit 4096, a write of 5000 stores sector 0 and holds 904 bytes; the next 5000
// complete sector 1 with 3192 and store the last 1808 as sector 2.
bool SectorReadWriteHandler::Write(const void* buffer, int64_t offset, uint32_t amount)
{
    if (offset != int64_t(written) || offset + int64_t(amount) > handle->block.size)
        return false;
    if (!m_tableReady)
        SetUpTable();
    const auto* data = static_cast<const uint8_t*>(buffer);
    uint32_t left = amount;
    while (left > 0) {
        // Bytes taken so far less those pending give the start of the current unit. In the second
        // write above, (5000 - 904) / 4096 is 1.
        const uint32_t sector = uint32_t((written + amount - left - m_pending.size()) /
                                         std::max<uint32_t>(m_unitSize, 1));
        const uint32_t unit = UnitLength(sector);
        // A whole unit is compressed straight from the caller's buffer, without a copy.
        if (m_pending.empty() && left >= unit) {
            if (!WriteSector(data, sector, unit))
                return false;
            data += unit;
            left -= unit;
            continue;
        }
        const uint32_t take = std::min<uint32_t>(left, unit - uint32_t(m_pending.size()));
        m_pending.insert(m_pending.end(), data, data + take);
        data += take;
        left -= take;
        // The last unit may be shorter than the rest; comparing with its own length flushes it at
        // the member's end.
        if (m_pending.size() == unit) {
            if (!WriteSector(m_pending.data(), sector, unit))
                return false;
            m_pending.clear();
        }
    }
    written += amount;
    if (int64_t(written) == handle->block.size)
        return FinishSectors();
    return true;
}

bool SectorReadWriteHandler::PackChecksums(std::vector<uint8_t>* packed)
{
    // An empty result means that no checksums are to be stored, which is a success.
    packed->clear();
    if (m_checksums.empty() || sectorCount < 2)
        return true;
    const uint32_t bytes = 4 * sectorCount;
    packed->resize(bytes);
    uint32_t size = bytes;
    bool needsChecksum = false;
    const System_SComp::MethodPair sparse = {0x20, 0};
    if (!System_SComp::Compress(packed->data(), &size, &needsChecksum, m_checksums.data(), bytes, 1,
                                &sparse))
        return false;
    packed->resize(size);
    return true;
}

bool SectorReadWriteHandler::WriteChecksumTable()
{
    const uint32_t end = m_table[sectorCount];
    std::vector<uint8_t> packed;
    if (!PackChecksums(&packed))
        return false;
    // The last entry ends the checksum table and equals the data's end when there is none. It has
    // to be set before the table itself is stored.
    m_table[sectorCount + 1] = end + uint32_t(packed.size());
    return packed.empty() || WriteStored(packed.data(), end, uint32_t(packed.size()));
}

bool SectorReadWriteHandler::FinishSectors()
{
    // A member finished without any write has no table yet.
    if (!m_tableReady)
        SetUpTable();
    BlockEntry& block = handle->block;
    bool ok = true;
    if (m_singleUnit) {
        block.sizealloc = m_table[1];
    } else {
        // The offset table lies in front of the sectors but is written last, once the sizes and
        // the checksum end are known.
        ok = WriteChecksumTable() &&
             WriteStored(m_table.data(), 0, uint32_t((sectorCount + 2) * sizeof(uint32_t)));
        block.sizealloc = m_table[sectorCount + 1];
    }
    // No byte was stored, so the negative placeholder must not reach the entry.
    if (baseOffset < 0)
        block.offset = 0;
    if (!m_writeFailed)
        block.flags |= System_SFile::TSR_FILE_EXISTS;
    // A bound of 0 or more means this writer reserved room: it is cut to the real size, or to
    // nothing after a failed write. The -1 keeps it from being cut twice.
    if (m_storedBound >= 0) {
        System_SFile::ShrinkReservation(handle->archivePtr, baseOffset, m_storedBound,
                                        m_writeFailed ? 0 : block.sizealloc);
        m_storedBound = -1;
    } else if (handle->archivePtr != nullptr) {
        // No reservation was made, so a promise still open is returned here.
        Kestrave::Lock::AutoLock lock(&handle->archivePtr->m_reservationMutex);
        handle->archivePtr->m_outstandingReservation -= int64_t(
            System_SFile::ChunkedSize(uint64_t(m_promised), handle->archivePtr->m_rawChunkMD5Size));
    }
    m_promised = 0;
    // This takes the archive's lock, which comes before the reservation's in the lock order, so it
    // must follow the block above.
    StoreEntry(handle);
    // The member is complete: later Finish calls change nothing.
    expectedSize = int64_t(written);
    return ok && !m_writeFailed;
}

bool SectorReadWriteHandler::Finish()
{
    BlockEntry& block = handle->block;
    if (written == 0 && !m_newMember)
        return true;
    // Write has already finished a complete member.
    if (written > 0 &&
        (int64_t(written) == expectedSize || (expectedSize == 0 && int64_t(written) == block.size)))
        return true;
    if (written > 0) {
        // Finished short: the member ends at the bytes written.
        block.size = written;
        const bool wasSingle = m_singleUnit;
        if (!m_pending.empty()) {
            // Pending bytes are the tail, so what precedes them is a whole number of units. With
            // 10000 declared and 5000 written, 904 are pending and (5000 - 904) / 4096 gives
            // sector 1.
            const uint32_t sector = uint32_t((written - m_pending.size()) / m_unitSize);
            if (sector == 0 && !wasSingle) {
                // One sector in all: stored as one unit.
                m_singleUnit = true;
                // Nothing has been stored yet in this case, so the layout can still change to a
                // single unit at offset 0.
                sectorCount = 1;
                m_unitSize = written;
                block.flags |= TSR_FILE_SINGLESECTOR;
                block.flags &= ~System_SFile::TSR_FILE_SECTOR_COMPRESSED;
                m_table.assign(2, 0);
                m_checksums.clear();
            } else if (!wasSingle) {
                // Entry 0 keeps the table size the sectors were placed behind; the entries
                // past the new count are not stored.
                sectorCount = sector + 1;
                // In that example the table shrinks from five entries to four, 16 bytes, while the
                // first sector stays at byte 20.
                m_table.resize(sectorCount + 2);
                if (!m_checksums.empty())
                    m_checksums.resize(sectorCount);
            }
            if (!WriteSector(m_pending.data(), m_singleUnit ? 0 : sector,
                             uint32_t(m_pending.size())))
                return false;
            m_pending.clear();
        }
        return FinishSectors();
    }
    // After an empty finish the table is ready and expectedSize is 0, so a repeated call ends
    // here.
    if (m_tableReady && int64_t(written) == expectedSize)
        return true;
    block.size = 0;
    return FinishSectors();
}

// Takes the whole new content in one call at offset 0. It may be shorter than the current size but
// not longer, and the new length becomes the limit for the next call.
bool TesralInPlaceReadWriteHandler::Write(const void* buffer, int64_t offset, uint32_t amount)
{
    BlockEntry& block = handle->block;
    // The stored bytes of a compressed member (opened as they are) are not its logical bytes:
    // their sizes and checksums cannot be set from what is written here.
    if (offset != 0 || int64_t(amount) > block.size || (block.flags & kBlockCompressionMask))
        return false;
    if (!AssertWritable(amount))
        return false;
    Archive* archive = handle->archivePtr;
    if (NeedsPlace(handle, baseOffset) && archive != nullptr) {
        baseOffset = System_SFile::ReserveBlock(archive, amount, false, false);
        block.offset = baseOffset;
    }
    if (NeedsPlace(handle, baseOffset) ||
        !SendWrite(source.Get(), buffer, baseOffset + offset, amount))
        return false;
    // Sizes, flags and sums change only after the bytes have been sent.
    block.size = amount;
    block.sizealloc = amount;
    // The bytes are stored as they are, unencrypted.
    block.flags = (block.flags & ~kBlockEncryptionMask) | System_SFile::TSR_FILE_EXISTS;
    WriteChecksums sums;
    sums.Update(buffer, amount);
    sums.Store(archive, &block);
    StoreEntry(handle);
    inPlaceWritten += amount;
    return true;
}

SectorInPlaceReadWriteHandler::SectorInPlaceReadWriteHandler(StackedHandle* owner)
    : SectorReadWriteHandler(owner)
{
    // The base constructor cleared the hook; here the old content stays readable until it is
    // replaced.
    handle->readHook =
        (handle->block.flags & TSR_FILE_SINGLESECTOR) ? ReadDataHook : InitializeAndReadHook;
}

bool SectorInPlaceReadWriteHandler::Write(const void* buffer, int64_t offset, uint32_t amount)
{
    BlockEntry& block = handle->block;
    // A replacement reuses the member's present place, so a member without one is refused.
    if (offset != 0 || int64_t(amount) > block.size || baseOffset < 0)
        return false;
    if (!AssertWritable(amount))
        return false;
    // Replace changes the size and flags before it knows whether the data fits. This copy restores
    // the handle's entry on failure; the block table is updated only as a last step.
    const BlockEntry old = block;
    if (!Replace(static_cast<const uint8_t*>(buffer), amount)) {
        block = old;
        return false;
    }
    // The tables read so far describe the old bytes.
    handle->readHook = nullptr;
    return true;
}

// Compresses everything in memory first, because the result must fit the member's present stored
// size before a byte is overwritten.
bool SectorInPlaceReadWriteHandler::Replace(const uint8_t* data, uint32_t amount)
{
    BlockEntry& block = handle->block;
    block.size = amount;
    // Sums of the old content would otherwise remain for sectors that need none now. SetUpTable
    // then lays out the table from the new size.
    m_checksums.clear();
    SetUpTable();
    std::vector<uint8_t> sectors;
    for (uint32_t sector = 0; sector < sectorCount; ++sector) {
        const uint32_t unit = UnitLength(sector);
        uint32_t size = 0;
        // This happens for an empty replacement, whose single unit has length 0.
        if (unit == 0) {
            m_table[sector + 1] = m_table[sector];
            continue;
        }
        if (!CompressSector(data + uint64_t(sector) * m_unitSize, sector, unit, &size))
            return false;
        sectors.insert(sectors.end(), m_compressed.begin(), m_compressed.begin() + size);
    }
    std::vector<uint8_t> packed;
    if (!PackChecksums(&packed))
        return false;
    // The table is included, since offsets start behind it: with sectors of 1000, 1000 and 500
    // bytes and 10 of checksums, 20 + 2500 + 10 = 2530.
    const uint32_t end = m_table[sectorCount] + uint32_t(packed.size());
    if (int64_t(end) > block.sizealloc)
        return false;
    // A single unit has just two table entries, so this index would lie outside the table.
    if (!m_singleUnit)
        m_table[sectorCount + 1] = end;
    if (!sectors.empty() && !WriteStored(sectors.data(), m_table[0], uint32_t(sectors.size())))
        return false;
    if (!packed.empty() &&
        !WriteStored(packed.data(), m_table[sectorCount], uint32_t(packed.size())))
        return false;
    if (!m_singleUnit &&
        !WriteStored(m_table.data(), 0, uint32_t((sectorCount + 2) * sizeof(uint32_t))))
        return false;
    block.sizealloc = end;
    // The sectors are stored unencrypted in this writer's own compressed form.
    block.flags = (block.flags & ~(kBlockEncryptionMask | kBlockCompressionMask)) |
                  TSR_COMPRESSED_SCOMP | System_SFile::TSR_FILE_EXISTS;
    WriteChecksums sums;
    // The sums cover the logical data, not its compressed form.
    sums.Update(data, amount);
    sums.Store(handle->archivePtr, &block);
    StoreEntry(handle);
    // Equal counts make the inherited Finish treat the member as complete and leave it alone.
    written = amount;
    expectedSize = amount;
    return true;
}

} // namespace System_Tesral
