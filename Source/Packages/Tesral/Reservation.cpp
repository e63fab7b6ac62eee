// The append cursor and the reservations of an archive being changed.
#include "Packages/Tesral/Reservation.h"

#include "Packages/Tesral/ArchiveTables.h"

namespace System_SFile {

namespace {

// Hands out room at the end of an archive. ComputeAppendCursor finds the first free position,
// ReserveSpace books an amount against the size limit, and ReserveBlock or a BeginAppend/EndAppend
// pair turns a booking into a position. The cursor and the outstanding bookings are shared state
// under m_reservationMutex, and apart from raw blocks both include the chunk MD5 bytes.
constexpr uint64_t kLimitClassic = 0xFFFFFFFEFFFFull;
constexpr uint64_t kLimitVersion0 = 0xFFFEFFFFull;

} // namespace

// Adds 16 bytes for each started chunk: 10000 bytes in chunks of 4096 are three chunks, so 10048.
// Size 0 leaves early because size - 1 would wrap.
uint64_t ChunkedSize(uint64_t size, uint32_t chunk)
{
    if (chunk == 0 || size == 0)
        return size;
    return size + (size - 1) / chunk * 16 + 16;
}

void ComputeAppendCursor(Archive* archive, uint32_t headerSize)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    // A cursor of zero or more is already computed; starting over would forget the positions and
    // bookings made since.
    if (archive->m_appendCursor >= 0)
        return;
    archive->m_outstandingReservation = 0;
    int64_t cursor = headerSize;
    const uint32_t count = GetBlockCount(archive);
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry entry = GetBlockEntry(archive, i);
        if ((entry.flags & TSR_FILE_EXISTS) && entry.offset >= cursor)
            cursor = entry.offset +
                     int64_t(ChunkedSize(uint64_t(entry.sizealloc), archive->m_rawChunkMD5Size));
    }
    archive->m_appendCursor = cursor;
}

bool ReserveSpace(Archive* archive, int64_t size)
{
    if (size < 0 || archive->m_newBlockTable)
        return false;
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    const uint64_t chunked = ChunkedSize(uint64_t(size), archive->m_rawChunkMD5Size);
    const uint64_t limit = archive->m_header.version == 0 ? kLimitVersion0 : kLimitClassic;
    const uint64_t used = 16ull * archive->m_hashTable.size() + 58ull * GetBlockCount(archive) +
                          262ull * archive->m_nameList.size() + uint64_t(archive->m_appendCursor) +
                          uint64_t(archive->m_outstandingReservation);
    // Testing used first keeps the unsigned subtraction from wrapping to a huge free amount.
    if (used > limit || limit - used < chunked)
        return false;
    archive->m_outstandingReservation += int64_t(chunked);
    return true;
}

int64_t ReserveBlock(Archive* archive, int64_t size, bool raw)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    const int64_t chunked =
        raw ? size : int64_t(ChunkedSize(uint64_t(size), archive->m_rawChunkMD5Size));
    const int64_t position = archive->m_appendCursor;
    archive->m_appendCursor += chunked;
    archive->m_outstandingReservation -= chunked;
    return position;
}

void ShrinkReservation(Archive* archive, int64_t position, int64_t reserved, int64_t actual)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    // Only the block that ends at the cursor can give back its tail; otherwise later space has
    // already been handed out behind it.
    if (position + int64_t(ChunkedSize(uint64_t(reserved), chunk)) == archive->m_appendCursor)
        archive->m_appendCursor = position + int64_t(ChunkedSize(uint64_t(actual), chunk));
}

// Returns with the mutex held, so the position stays the caller's until EndAppend moves the cursor
// and unlocks.
int64_t BeginAppend(Archive* archive)
{
    Kestrave::Lock::MutexEnter(&archive->m_reservationMutex);
    return archive->m_appendCursor;
}

void EndAppend(Archive* archive, int64_t used, int64_t reserved)
{
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    archive->m_appendCursor += int64_t(ChunkedSize(uint64_t(used), chunk));
    // The whole booking is released, even when fewer bytes were used.
    archive->m_outstandingReservation -= int64_t(ChunkedSize(uint64_t(reserved), chunk));
    Kestrave::Lock::MutexLeave(&archive->m_reservationMutex);
}

} // namespace System_SFile
