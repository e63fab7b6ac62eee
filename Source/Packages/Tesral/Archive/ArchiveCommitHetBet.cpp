// The new-format tables of a version-3 commit: the BET built from the compacted classic block
// table, the HET from the names of the new listfile, each stored (header, data compressed when the
// archive compresses its tables, encrypted under its side's key) at the append cursor in front of
// the classic tables, with its chunk MD5s behind it when the archive carries them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/Archive/Listfile.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/Format/HetBet.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Util/MD5.h"
#include "System/Debug/Assert.h"

namespace System_SFile {

namespace {

using Kestrave::Util::MD5;

bool WriteStorage(Archive* archive, const uint8_t* data, int64_t position, size_t length)
{
    System_Tesral::StackedHandleRef storage(archive->m_storageHandle);
    uint32_t amount = uint32_t(length);
    return length <= UINT32_MAX && System_Tesral::StackedWrite(&storage, data, position, &amount) &&
           amount == length;
}

// The MD5 of every chunk of the stored bytes, one run.
std::vector<uint8_t> ChunkMD5s(const std::vector<uint8_t>& stored, uint32_t chunk)
{
    std::vector<uint8_t> md5s;
    for (size_t at = 0; at < stored.size(); at += chunk) {
        const size_t length = std::min<size_t>(chunk, stored.size() - at);
        const Kestrave::Util::MD5Digest digest = MD5::Digest(stored.data() + at, int32_t(length));
        md5s.insert(md5s.end(), digest.bytes, digest.bytes + MD5::SIZE);
    }
    return md5s;
}

// Reserves, writes and describes one stored table; its position, or -1 after a failed write.
int64_t PlaceNewFormatTable(Archive* archive, const std::vector<uint8_t>& stored, uint8_t md5[16])
{
    const int64_t position = ReserveBlock(archive, int64_t(stored.size()), false, false);
    const Kestrave::Util::MD5Digest digest = MD5::Digest(stored.data(), int32_t(stored.size()));
    memcpy(md5, digest.bytes, MD5::SIZE);
    if (!WriteStorage(archive, stored.data(), position, stored.size()))
        return -1;
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    if (chunk > 0) {
        const std::vector<uint8_t> md5s = ChunkMD5s(stored, chunk);
        if (!WriteStorage(archive, md5s.data(), position + int64_t(stored.size()), md5s.size()))
            return -1;
    }
    return position;
}

// How a HET or BET is serialised and where it goes in the header.
template <typename Table> struct TableWriter
{
    uint32_t (*bytes)(const Table&);
    bool (*save)(const Table&, uint8_t*, size_t);
    const char* saveFailed;
    uint32_t signature;
    uint32_t key;
    const char* writeFailed;
    uint64_t* position;
    uint64_t* size;
    uint8_t* md5;
};

// Serialises a HET or BET, stores it and records it in the header.
template <typename Table>
bool WriteNewFormatTable(Archive* archive, const Table& table, const TableWriter<Table>& writer)
{
    std::vector<uint8_t> data(writer.bytes(table));
    if (data.empty()) {
        KESTRAVE_ASSERT_FAILED("bufferSize", "");
        return false;
    }
    if (!writer.save(table, data.data(), data.size())) {
        fputs(writer.saveFailed, stderr);
        return false;
    }
    const std::vector<uint8_t> stored = EncodeStoredTable(
        writer.signature, data, archive->m_options.compressTables != 0, writer.key);
    const int64_t position = PlaceNewFormatTable(archive, stored, writer.md5);
    if (position < 0) {
        fputs(writer.writeFailed, stderr);
        return false;
    }
    *writer.position = uint64_t(position);
    *writer.size = stored.size();
    return true;
}

bool WriteHashEntryTable(Archive* archive, const HashEntryTable& het)
{
    ArchiveHeader& header = archive->m_header;
    return WriteNewFormatTable<HashEntryTable>(
        archive, het,
        {GetHashEntryTableBytes, SaveHashEntryTableToBuffer,
         "*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n", kHetSignature,
         Kestrave::Tesral::Format::kHashTableKey,
         "*** WriteArchiveChangesNew: writing hash table failed\n", &header.hetPos, &header.hetSize,
         header.md5Het});
}

bool WriteBlockEntryTable(Archive* archive, const BlockEntryTable& bet)
{
    ArchiveHeader& header = archive->m_header;
    return WriteNewFormatTable<BlockEntryTable>(
        archive, bet,
        {GetBlockTableBytes, SaveBlockTableToBuffer,
         "*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n", kBetSignature,
         Kestrave::Tesral::Format::kBlockTableKey,
         "*** WriteArchiveChangesNew: writing block table failed\n", &header.betPos,
         &header.betSize, header.md5Bet});
}

void ClearNewFormatTables(ArchiveHeader* header)
{
    header->hetPos = header->betPos = 0;
    header->hetSize = header->betSize = 0;
    memset(header->md5Het, 0, sizeof(header->md5Het));
    memset(header->md5Bet, 0, sizeof(header->md5Bet));
}

} // namespace

bool WriteNewFormatTables(Archive* archive, const std::string& listfileText)
{
    ClearNewFormatTables(&archive->m_header);
    if (archive->m_header.version <= 1 || listfileText.empty())
        return true;
    const std::vector<BlockEntry>& blocks = archive->m_blockTable;
    auto bet = std::make_unique<BlockEntryTable>();
    auto het = std::make_unique<HashEntryTable>();
    if (!BuildBlockEntryTable(blocks.data(), uint32_t(blocks.size()), archive->m_flags,
                              bet.get())) {
        KESTRAVE_ASSERT_FAILED("archiveptr->m_newBlockTable", "");
        return false;
    }
    if (!BuildHashEntryTable(bet->m_numEntries, het.get(), bet.get()) ||
        !InsertListfileNames(archive, het.get(), bet.get(), listfileText.data(),
                             listfileText.size())) {
        KESTRAVE_ASSERT_FAILED("archiveptr->m_newHashTable", "");
        return false;
    }
    return WriteHashEntryTable(archive, *het) && WriteBlockEntryTable(archive, *bet);
}

} // namespace System_SFile
