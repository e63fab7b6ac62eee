// The commit of a changed archive: the new "(listfile)" and "(attributes)", the classic tables
// placed one behind the other at the append cursor, the header, the storage size and the flush.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/Archive/Listfile.h"
#include "Packages/Tesral/Archive/WriteCheckpoint.h"
#include "Packages/Tesral/Archive/WriterLock.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Codecs/SComp.h"
#include "Packages/Tesral/Format/Cipher.h"
#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Util/MD5.h"
#include "Platform/Durable/Durable.h"
#include "System/Debug/Assert.h"
#include "System/String/String.h"

using System_Tesral::StackedHandleRef;

namespace System_SFile {

namespace {

constexpr uint32_t kAttributesVersion = 100;
constexpr uint32_t kAttribCRC = 1;
constexpr uint32_t kAttribTime = 2;
constexpr uint32_t kAttribMD5 = 4;
constexpr uint32_t kAttribDelta = 8;

bool WriteAt(Archive* archive, const void* data, int64_t position, uint32_t length)
{
    StackedHandleRef storage(archive->m_storageHandle);
    uint32_t amount = length;
    return System_Tesral::StackedWrite(&storage, data, position, &amount) && amount == length;
}

void PutWord(std::vector<uint8_t>* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(uint8_t(value >> (8 * i)));
}

// Creates a compressed member with the given bytes; the line names what failed.
bool WriteSpecialMember(Archive* archive, const char* name, const std::vector<uint8_t>& bytes,
                        const char* createFailed, const char* writeFailed)
{
    HSFile file = nullptr;
    if (!SFileCreateFile(archive->m_handle, name, int64_t(bytes.size()),
                         Kestrave::Tesral::TSR_COMPRESSED_SCOMP, &file)) {
        fputs(createFailed, stderr);
        return false;
    }
    bool ok = bytes.empty() || SFileWriteFile(file, bytes.data(), uint32_t(bytes.size()));
    SFileCloseFile(file);
    if (!ok)
        fputs(writeFailed, stderr);
    return ok;
}

// Drops the blocks that hold neither a file nor space; hash entries and names follow.
void CompactBlockTable(Archive* archive)
{
    std::vector<BlockEntry>& blocks = archive->m_blockTable;
    std::vector<uint32_t> renumber(blocks.size(), kHashEntryFree);
    std::vector<BlockEntry> kept;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if ((blocks[i].flags & TSR_FILE_EXISTS) || blocks[i].sizealloc != 0) {
            renumber[i] = uint32_t(kept.size());
            kept.push_back(blocks[i]);
        }
    }
    for (HashEntry& entry : archive->m_hashTable)
        if (entry.blockIndex < renumber.size()) {
            entry.blockIndex = renumber[entry.blockIndex];
            if (entry.blockIndex == kHashEntryFree)
                entry.blockIndex = kHashEntryDeleted;
        }
    for (NameListEntry& entry : archive->m_nameList)
        if (entry.blockIndex >= 0 && uint64_t(entry.blockIndex) < renumber.size())
            entry.blockIndex = renumber[size_t(entry.blockIndex)] == kHashEntryFree
                                   ? -1
                                   : int64_t(renumber[size_t(entry.blockIndex)]);
    blocks = std::move(kept);
    archive->m_header.blockTableCount = uint32_t(blocks.size());
}

bool WriteListfile(Archive* archive, std::string* listfileText)
{
    std::vector<NameListEntry>& names = archive->m_nameList;
    std::sort(names.begin(), names.end(), ListfileEntryLess);
    std::string text;
    for (const NameListEntry& entry : names)
        if (entry.blockIndex != -1 && entry.name != nullptr) {
            text += entry.name;
            text += "\r\n";
        }
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    *listfileText = std::move(text);
    return WriteSpecialMember(archive, "(listfile)", bytes,
                              "*** WriteArchiveChanges: creating listfile failed\n",
                              "*** WriteArchiveChanges: writing listfile failed\n");
}

bool WriteAttributes(Archive* archive)
{
    const uint32_t count = GetBlockCount(archive) + 1;
    std::vector<uint8_t> crcs, times, md5s, deltas((count + 6) / 8, 0);
    uint32_t flags = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry entry = i + 1 < count ? GetBlockEntry(archive, i) : BlockEntry{};
        PutWord(&crcs, entry.crc32);
        PutWord(&times, uint32_t(entry.fileTime));
        PutWord(&times, uint32_t(entry.fileTime >> 32));
        md5s.insert(md5s.end(), entry.md5, entry.md5 + 16);
        if (entry.crc32 != 0)
            flags |= kAttribCRC;
        if (entry.fileTime != 0)
            flags |= kAttribTime;
        if (std::any_of(entry.md5, entry.md5 + 16, [](uint8_t b) { return b != 0; }))
            flags |= kAttribMD5;
        if (entry.patch && i + 1 < count) {
            deltas[i / 8] |= uint8_t(0x80 >> (i % 8));
            flags |= kAttribDelta;
        }
    }
    if (flags == 0)
        return true;
    std::vector<uint8_t> bytes;
    PutWord(&bytes, kAttributesVersion);
    PutWord(&bytes, flags);
    if (flags & kAttribCRC)
        bytes.insert(bytes.end(), crcs.begin(), crcs.end());
    if (flags & kAttribTime)
        bytes.insert(bytes.end(), times.begin(), times.end());
    if (flags & kAttribMD5)
        bytes.insert(bytes.end(), md5s.begin(), md5s.end());
    if (flags & kAttribDelta)
        bytes.insert(bytes.end(), deltas.begin(), deltas.end());
    return WriteSpecialMember(archive, "(attributes)", bytes,
                              "*** WriteAttributeFile: creating attributes file failed\n",
                              "*** WriteAttributeFile: writing attributes file header failed\n");
}

// Compresses (when the archive compresses tables and it helps) and encrypts a table.
std::vector<uint8_t> StoreTable(Archive* archive, std::vector<uint8_t> plain, uint32_t key)
{
    if (archive->m_options.compressTables && !plain.empty()) {
        std::vector<uint8_t> packed(plain.size());
        uint32_t size = uint32_t(plain.size());
        bool needsChecksum = false;
        const System_SComp::MethodPair zlib = {0x02, 0};
        if (System_SComp::Compress(packed.data(), &size, &needsChecksum, plain.data(),
                                   uint32_t(plain.size()), 1, &zlib) &&
            size < plain.size()) {
            packed.resize(size);
            plain = std::move(packed);
        }
    }
    Kestrave::Tesral::EncryptBlock(plain.data(), uint32_t(plain.size()), key);
    return plain;
}

// Places a stored table at the append cursor; its position, or -1 when the write failed.
int64_t PlaceTable(Archive* archive, const std::vector<uint8_t>& stored, uint8_t md5[16])
{
    const int64_t position = ReserveBlock(archive, int64_t(stored.size()), false, true);
    Kestrave::Util::MD5Digest digest =
        Kestrave::Util::MD5::Digest(stored.data(), int32_t(stored.size()));
    memcpy(md5, digest.bytes, 16);
    if (!WriteAt(archive, stored.data(), position, uint32_t(stored.size())))
        return -1;
    return position;
}

constexpr const char* kHashWriteFailed = "*** WriteArchiveChanges: writing hash table failed\n";
constexpr const char* kBlockWriteFailed = "*** WriteArchiveChanges: writing block table failed\n";
constexpr const char* kExtendedWriteFailed =
    "*** WriteArchiveChanges: writing extended block table failed\n";
constexpr const char* kNo64BitOffsets =
    "*** WriteBlockTable: archive is unable to support 64 bit offsets\n";

bool Report(const char* line)
{
    fputs(line, stderr);
    return false;
}

// The classic block table's entries and the extended table's offset bits 32..47; needsExtended
// when any of those bits is set.
struct BlockTableBytes
{
    std::vector<uint8_t> entries;
    std::vector<uint8_t> extended;
    bool needsExtended = false;
};

bool SerializeBlockTable(const Archive* archive, BlockTableBytes* out)
{
    const std::vector<BlockEntry>& blocks = archive->m_blockTable;
    out->entries.assign(blocks.size() * kClassicBlockEntrySize, 0);
    out->extended.assign(blocks.size() * 2, 0);
    out->needsExtended = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
        uint16_t high = 0;
        if (!WriteBlockEntry(blocks[i], out->entries.data() + i * kClassicBlockEntrySize, &high))
            return false;
        out->extended[2 * i] = uint8_t(high);
        out->extended[2 * i + 1] = uint8_t(high >> 8);
        out->needsExtended |= high != 0;
    }
    return true;
}

// Writes a stored table over the one at the given place; false when it would not fit there.
bool RewriteTable(Archive* archive, const std::vector<uint8_t>& stored, uint64_t position,
                  uint64_t oldSize)
{
    return stored.size() <= oldSize &&
           WriteAt(archive, stored.data(), int64_t(position), uint32_t(stored.size()));
}

// The hash, block and extended tables placed one behind the other at the append cursor, with
// their positions, sizes and MD5s in the header.
bool WriteClassicTables(Archive* archive)
{
    ArchiveHeader& header = archive->m_header;
    std::vector<uint8_t> hashBytes(archive->m_hashTable.size() * kHashEntrySize);
    for (size_t i = 0; i < archive->m_hashTable.size(); ++i)
        WriteHashEntry(archive->m_hashTable[i], hashBytes.data() + i * kHashEntrySize);
    BlockTableBytes blocks;
    if (!SerializeBlockTable(archive, &blocks))
        return Report(kBlockWriteFailed);
    const std::vector<uint8_t> storedHash =
        StoreTable(archive, std::move(hashBytes), Kestrave::Tesral::Format::kHashTableKey);
    const std::vector<uint8_t> storedBlock =
        StoreTable(archive, std::move(blocks.entries), Kestrave::Tesral::Format::kBlockTableKey);
    // A version-0 header holds 32-bit positions and no extended table.
    const uint64_t tablesEnd =
        uint64_t(archive->m_appendCursor) + storedHash.size() + storedBlock.size();
    if (header.version == 0 && (blocks.needsExtended || tablesEnd > UINT32_MAX))
        return Report(kNo64BitOffsets);
    const int64_t hashPos = PlaceTable(archive, storedHash, header.md5HashTable);
    if (hashPos < 0)
        return Report(kHashWriteFailed);
    const int64_t blockPos = PlaceTable(archive, storedBlock, header.md5BlockTable);
    if (blockPos < 0)
        return Report(kBlockWriteFailed);
    header.hashTablePos = uint64_t(hashPos);
    header.hashTableCount = uint32_t(archive->m_hashTable.size());
    header.hashTableSize = storedHash.size();
    header.blockTablePos = uint64_t(blockPos);
    header.blockTableCount = uint32_t(archive->m_blockTable.size());
    header.blockTableSize = storedBlock.size();
    header.extBlockTablePos = 0;
    header.extBlockTableSize = 0;
    memset(header.md5ExtBlockTable, 0, sizeof(header.md5ExtBlockTable));
    if (blocks.needsExtended) {
        const int64_t extPos = PlaceTable(archive, blocks.extended, header.md5ExtBlockTable);
        if (extPos < 0)
            return Report(kExtendedWriteFailed);
        header.extBlockTablePos = uint64_t(extPos);
        header.extBlockTableSize = blocks.extended.size();
    }
    return true;
}

uint32_t Log2(uint32_t n)
{
    uint32_t result = 0;
    while ((1u << (result + 1)) <= n && result < 31)
        ++result;
    if ((1u << result) != n) {
        char message[32];
        Kestrave::String::Format(message, "work = %d", int32_t(n));
        KESTRAVE_ASSERT_FAILED("(1u << result) == n", message);
    }
    return result;
}

std::string SectorSizeMessage(uint32_t sector)
{
    return "m_options.sectorsize = " + std::to_string(int32_t(sector));
}

} // namespace

uint32_t CommitHashTableSize(uint32_t blocks)
{
    if (blocks >= 0x8000 && blocks <= 0xFFFF)
        return 0x10000;
    const uint64_t wanted = uint64_t(blocks) * 4 / 3;
    uint64_t size = 4;
    while (size < wanted)
        size <<= 1;
    return uint32_t(std::min<uint64_t>(size, 0x80000000u));
}

namespace {

// The header's stored bytes; false when they cannot be made.
bool HeaderBytes(Archive* archive, uint8_t bytes[kHeaderSizeV3], uint32_t* length)
{
    ArchiveHeader& header = archive->m_header;
    const uint32_t sector = archive->m_options.sectorsize;
    const uint32_t shift = sector >= 512 ? Log2(sector / 512) : 0;
    if ((512u << shift) != sector) {
        KESTRAVE_ASSERT_FAILED("(512u << log2i( m_options.sectorsize / 512 ) ) == "
                               "m_options.sectorsize",
                               SectorSizeMessage(sector).c_str());
        return false;
    }
    header.sectorSizeShift = uint16_t(shift);
    header.archiveSize32 = uint32_t(header.archiveSize64);
    memset(bytes, 0, kHeaderSizeV3);
    if (!WriteArchiveHeader(header, bytes, kHeaderSizeV3))
        return false;
    *length = GetArchiveHeaderBytes(header);
    return *length != 0;
}

} // namespace

bool WriteHeader(Archive* archive)
{
    uint8_t bytes[kHeaderSizeV3];
    uint32_t length = 0;
    return HeaderBytes(archive, bytes, &length) && WriteAt(archive, bytes, 0, length);
}

void ResetTablePositions(Archive* archive)
{
    ArchiveHeader& header = archive->m_header;
    const uint64_t end = uint64_t(archive->m_archiveEnd - archive->m_headerOffset);
    header.hashTablePos = end;
    header.blockTablePos = end;
    header.archiveSize64 = end;
    header.archiveSize32 = uint32_t(end);
    header.extBlockTablePos = 0;
}

bool WriteArchiveBlockTable(Archive* archive)
{
    if (archive->m_newHashTable) {
        KESTRAVE_ASSERT_FAILED("archiveptr->m_newHashTable == NULL", "");
        return false;
    }
    const ArchiveHeader& header = archive->m_header;
    BlockTableBytes blocks;
    if (!SerializeBlockTable(archive, &blocks))
        return Report(kBlockWriteFailed);
    if (header.version == 0 && blocks.needsExtended)
        return Report(kNo64BitOffsets);
    const std::vector<uint8_t> storedBlock =
        StoreTable(archive, std::move(blocks.entries), Kestrave::Tesral::Format::kBlockTableKey);
    if (!RewriteTable(archive, storedBlock, header.blockTablePos, header.blockTableSize))
        return Report(kBlockWriteFailed);
    if (blocks.needsExtended && (header.extBlockTablePos == 0 ||
                                 !RewriteTable(archive, blocks.extended, header.extBlockTablePos,
                                               header.extBlockTableSize)))
        return Report(kExtendedWriteFailed);
    StackedHandleRef storage(archive->m_storageHandle);
    if (!System_Tesral::StackedFlush(&storage))
        return Report("*** WriteArchiveBlockTable: flushing archive failed\n");
    return true;
}

namespace {

// The special members and the tables, placed one behind the other at the cursor; false when a
// step failed.
bool WriteTailTables(Archive* archive)
{
    CompactBlockTable(archive);
    std::string listfileText;
    archive->m_placeAtEnd = true;
    bool ok = WriteListfile(archive, &listfileText) && WriteAttributes(archive) &&
              GrowHashTable(archive, CommitHashTableSize(GetBlockCount(archive))) &&
              WriteNewFormatTables(archive, listfileText) && WriteClassicTables(archive);
    archive->m_placeAtEnd = false;
    return ok;
}

// The header that names the tail just written; with a start, the header is written under the
// session's mark and its own first 8 bytes are handed out for later.
bool WriteTailHeader(Archive* archive, uint8_t* start = nullptr)
{
    archive->m_header.archiveSize64 = uint64_t(archive->m_appendCursor);
    archive->m_archiveEnd = archive->m_headerOffset + archive->m_appendCursor;
    uint8_t bytes[kHeaderSizeV3];
    uint32_t length = 0;
    bool ok = HeaderBytes(archive, bytes, &length);
    if (ok && start != nullptr) {
        memcpy(start, bytes, kHeaderMarkSize);
        SessionMark(archive, bytes);
    }
    if (ok && WriteAt(archive, bytes, 0, length))
        return true;
    fputs("*** WriteArchiveChanges: writing archive header failed\n", stderr);
    return false;
}

bool Flush(Archive* archive)
{
    StackedHandleRef storage(archive->m_storageHandle);
    if (System_Tesral::StackedFlush(&storage))
        return true;
    fputs("*** WriteArchiveChanges: flushing archive failed\n", stderr);
    return false;
}

bool SetSizeAndFlush(Archive* archive)
{
    StackedHandleRef storage(archive->m_storageHandle);
    if (archive->m_options.setSizeOnCommit &&
        !System_Tesral::StackedSetSize(
            &storage,
            std::max<int64_t>(archive->m_appendCursor, int64_t(archive->m_options.minimumSize))))
        return false;
    return Flush(archive);
}

constexpr int64_t kTailWorthGivingBack = 64 * 1024;
constexpr const char* kSpecialMembers[] = {"(listfile)", "(attributes)"};

// Where the committed special members and tables begin (archive-relative), and where the data
// of the members in front of them ends.
void TailBounds(Archive* archive, int64_t* dataEnd, int64_t* tailStart)
{
    const ArchiveHeader& header = archive->m_header;
    std::vector<bool> special(GetBlockCount(archive), false);
    *tailStart = int64_t(std::min(header.hashTablePos, header.blockTablePos));
    for (const char* name : kSpecialMembers) {
        const int64_t slot = FindHashEntry(archive, name, true);
        if (slot < 0)
            continue;
        const uint32_t block = archive->m_hashTable[size_t(slot)].blockIndex;
        if (block < special.size()) {
            special[block] = true;
            const BlockEntry entry = GetBlockEntry(archive, block);
            const int64_t offset = entry.offset;
            if (entry.sizealloc > 0)
                *tailStart = std::min(*tailStart, offset);
        }
    }
    *dataEnd = header.headerSize;
    for (uint32_t i = 0; i < special.size(); ++i) {
        const BlockEntry entry = GetBlockEntry(archive, i);
        if (!special[i] && (entry.flags & TSR_FILE_EXISTS) && entry.sizealloc > 0)
            *dataEnd = std::max<int64_t>(
                *dataEnd, entry.offset + int64_t(ChunkedSize(uint64_t(entry.sizealloc),
                                                             archive->m_rawChunkMD5Size)));
    }
}

// After a commit that left the space of members it removed in front of its tables (that space
// was the old tables' until the commit), the special members and the tables are written again
// right behind the data and the storage shrinks. The commit is done and durable by then (a
// checkpoint left on disk can no longer apply: the header is another than the one it holds), and
// the new tail is placed wholly in front of the committed one, which stays intact until the new
// header names the new tail. Each step is synced before the next relies on it: the new tail
// before the header that names it, the header before the storage is cut below the old tail.
bool GiveBackTail(Archive* archive)
{
    if (archive->m_header.version >= 2 || !archive->m_options.setSizeOnCommit ||
        archive->m_storageHandle == nullptr || archive->m_storageHandle->name == nullptr)
        return true;
    int64_t dataEnd = 0, tailStart = 0;
    TailBounds(archive, &dataEnd, &tailStart);
    const int64_t tail = archive->m_appendCursor - tailStart;
    if (tail <= 0 || tailStart - dataEnd < std::max(2 * tail, kTailWorthGivingBack))
        return true;
    {
        Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
        archive->m_protectedSpans.assign(1, {tailStart, archive->m_appendCursor});
    }
    for (const char* name : kSpecialMembers)
        RemoveFileEntry(archive, name, -1);
    {
        Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
        archive->m_appendCursor = dataEnd;
        archive->m_freeSpans.clear();
        archive->m_freeBySize.clear();
    }
    // A tail that did not get written leaves the committed one in force.
    if (!WriteTailTables(archive) || !Flush(archive) || !WriteTailHeader(archive))
        return true;
    return Flush(archive) && SetSizeAndFlush(archive);
}

} // namespace

bool WriteArchiveChanges(Archive* archive)
{
    if (archive->m_newHashTable) {
        KESTRAVE_ASSERT_FAILED("archiveptr->m_newHashTable == NULL", "");
        return false;
    }
    // A forked child's copy commits nothing: the session is its parent's.
    if (!IsWritingProcess(archive, "WriteArchiveChanges"))
        return false;
    // A member whose data could not be written is not committed, and neither is the rest of
    // its session: the archive stays as it was at its last commit (the checkpoint restores it).
    if (archive->m_memberWriteFailed) {
        fputs("*** WriteArchiveChanges: a member's data could not be written\n", stderr);
        ReleaseListfile(archive);
        archive->m_committed = false;
        return false;
    }
    archive->m_locale = 0;
    archive->m_platform = 0;
    archive->m_checksumFlags = Kestrave::Tesral::TSR_ATTRIB_CRC;
    CollapseFreeBlocks(archive);
    // The tail and the header go under the session's mark and are synced; then the header's
    // first bytes are written and synced, which is the commit: a checkpoint left on disk from
    // then on is bound to the state before and is never applied. Without a checkpoint (a new
    // archive whose checkpoint's name was taken) the mark is 8 zero bytes: until its data and
    // tables are on disk, no archive is found there.
    uint8_t start[kHeaderMarkSize];
    bool ok = WriteTailTables(archive) && WriteTailHeader(archive, start) &&
              SetSizeAndFlush(archive) && WriteAt(archive, start, 0, kHeaderMarkSize) &&
              Flush(archive);
    if (ok)
        ok = RemoveOwnCheckpoint(archive);
    if (ok)
        ok = GiveBackTail(archive);
    ReleaseListfile(archive);
    if (archive->m_listfileRefcount > 0)
        fputs("*** WriteArchiveChanges: listfile was Acquired more than Released\n", stderr);
    // Only a finished commit lets the checkpoint go; otherwise the next open restores.
    archive->m_committed = ok;
    return ok;
}

} // namespace System_SFile
