// The stored format: archive headers of every version with their derived fields, the user-data
// placement with its chunk-MD5 enlargement, bit packing, the classic tables and the stored form
// of the new-format tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Packages/Tesral/Format/BitPacking.h"
#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/Format/HetBet.h"
#include "Packages/Tesral/Format/TsrFormat.h"
#include "Packages/Util/MD5.h"
#include "Support/AssertRecorder.h"

namespace {

using namespace System_SFile;
using Bytes = std::vector<uint8_t>;

// Fills just the fields that the given version stores, so a test can compare a parsed header with
// its source. The positions are chosen to fit together: 64 hash entries of 16 bytes lead from
// 0x1000 to 0x1400, and 40 block entries lead from there to 0x1680.
ArchiveHeader SampleHeader(uint16_t version)
{
    ArchiveHeader header;
    header.version = version;
    header.sectorSizeShift = 3;
    header.archiveSize32 = 0x00123456;
    header.hashTablePos = 0x1000;
    header.blockTablePos = 0x1400;
    header.hashTableCount = 64;
    header.blockTableCount = 40;
    // From version 1 on positions may exceed 32 bits. The upper half of 0x12 shows whether the
    // high parts are stored and joined again.
    if (version >= 1) {
        header.hashTablePos |= uint64_t(0x12) << 32;
        header.blockTablePos |= uint64_t(0x12) << 32;
        // This table follows the block table directly, at 0x1400 + 40 * 16 = 0x1680, above the
        // same upper half.
        header.extBlockTablePos = (uint64_t(0x12) << 32) | 0x1680;
    }
    if (version >= 3) {
        header.archiveSize64 = (uint64_t(0x12) << 32) | 0x2000;
        header.betPos = 0x1700;
        header.hetPos = 0x1800;
        header.hashTableSize = 1024;
        header.blockTableSize = 640;
        header.extBlockTableSize = 80;
        header.hetSize = 300;
        header.betSize = 400;
        header.rawChunkSize = 0x4000;
        // The two digests get different bytes, so a reader that mixed up their places would be
        // noticed.
        for (int i = 0; i < 16; ++i) {
            header.md5BlockTable[i] = uint8_t(i);
            header.md5Het[i] = uint8_t(0xF0 + i);
        }
    }
    return header;
}

Bytes Write(const ArchiveHeader& header)
{
    // The buffer has exactly the size the header asks for, which makes the byte count of the
    // result the stored header size.
    Bytes bytes(GetArchiveHeaderBytes(header));
    // EXPECT is used because the ASSERT macros of GoogleTest return without a value and so can't
    // stand in a function that returns one.
    EXPECT_TRUE(WriteArchiveHeader(header, bytes.data(), bytes.size()));
    return bytes;
}

TEST(TsrFormat, HeadersOfVersionsZeroOneAndThreeRoundTrip)
{
    // Version 2 is left out because the writer refuses it; it has a test of its own below.
    for (uint16_t version : {0, 1, 3}) {
        const ArchiveHeader header = SampleHeader(version);
        const Bytes bytes = Write(header);
        ASSERT_EQ(bytes.size(), version == 0 ? 32u : version == 1 ? 44u : 208u);
        EXPECT_EQ(LoadLE32(bytes.data()), kArchiveMagic);
        ArchiveHeader read;
        ASSERT_TRUE(ParseArchiveHeader(bytes.data(), bytes.size(), &read)) << version;
        EXPECT_EQ(read.version, version);
        // The sample never sets headerSize, so the parsed value can only come from what the writer
        // stored.
        EXPECT_EQ(read.headerSize, bytes.size());
        EXPECT_EQ(read.sectorSizeShift, 3);
        EXPECT_EQ(read.hashTablePos, header.hashTablePos) << version;
        EXPECT_EQ(read.blockTablePos, header.blockTablePos) << version;
        EXPECT_EQ(read.extBlockTablePos, header.extBlockTablePos) << version;
        EXPECT_EQ(read.hashTableCount, 64u);
        EXPECT_EQ(read.blockTableCount, 40u);
        if (version == 3) {
            // In version 3 the 32-bit size holds the low half of the 64-bit one, here 0x2000, and
            // not the 0x00123456 that the sample set.
            EXPECT_EQ(read.archiveSize32, uint32_t(header.archiveSize64));
            EXPECT_EQ(read.archiveSize64, header.archiveSize64);
            EXPECT_EQ(read.betPos, header.betPos);
            EXPECT_EQ(read.hetPos, header.hetPos);
            EXPECT_EQ(read.hetSize, 300u);
            EXPECT_EQ(read.betSize, 400u);
            EXPECT_EQ(read.rawChunkSize, 0x4000u);
            EXPECT_EQ(0, std::memcmp(read.md5BlockTable, header.md5BlockTable, 16));
            EXPECT_EQ(0, std::memcmp(read.md5Het, header.md5Het, 16));
            uint8_t digest[16];
            // The header's digest covers its first 192 bytes. The other 16 of the 208 are the
            // digest itself, which can't be part of its own input.
            Kestrave::Util::MD5::Compute(digest, bytes.data(), 192);
            EXPECT_EQ(0, std::memcmp(read.md5Header, digest, 16));
        }
    }
}

TEST(TsrFormat, OldHeadersDeriveTheVersionThreeFields)
{
    // Version 0 ignores what follows its 32 bytes; without an extended table the archive size is
    // the smaller of the block table's end and the 32-bit size.
    ArchiveHeader v0 = SampleHeader(0);
    Bytes bytes = Write(v0);
    // The filler bytes would show up as nonzero values in the later fields if the parser read past
    // the 32 bytes of version 0.
    bytes.resize(64, 0xEE);
    ArchiveHeader read;
    ASSERT_TRUE(ParseArchiveHeader(bytes.data(), bytes.size(), &read));
    EXPECT_EQ(read.extBlockTablePos, 0u);
    EXPECT_EQ(read.rawChunkSize, 0u);
    // The size comes from the distance between the tables: 0x1400 - 0x1000 = 0x400.
    EXPECT_EQ(read.hashTableSize, 0x400u);
    EXPECT_EQ(read.blockTableSize, 40u * 16);
    // The block table ends at 0x1400 + 640 = 0x1680, which is below the 32-bit size of 0x00123456
    // and so wins.
    EXPECT_EQ(read.archiveSize64, 0x1400u + 40 * 16);
    // Now the 32-bit size is the smaller one: 0x1500 lies before the block table's end at 0x1680.
    v0.archiveSize32 = 0x1500;
    ASSERT_TRUE(ParseArchiveHeader(Write(v0).data(), 32, &read));
    EXPECT_EQ(read.archiveSize64, 0x1500u);

    // Version 1 with an extended table.
    ASSERT_TRUE(ParseArchiveHeader(Write(SampleHeader(1)).data(), 44, &read));
    EXPECT_EQ(read.hashTableSize, 0x400u);
    EXPECT_EQ(read.blockTableSize, 0x280u);
    // Each of the 40 blocks has a 2-byte entry in the extended table, which makes 80 bytes.
    EXPECT_EQ(read.extBlockTableSize, 80u);
    // With an extended table the archive ends where that table ends. The much smaller 32-bit size
    // no longer limits it.
    EXPECT_EQ(read.archiveSize64, ((uint64_t(0x12) << 32) | 0x1680) + 80);

    // A block table in front of the hash table gives no distance: the entries' size stands.
    ArchiveHeader swapped = SampleHeader(0);
    // The hash table at 0x2000 now lies behind the block table at 0x1400, so the subtraction would
    // give no usable size.
    swapped.hashTablePos = 0x2000;
    ASSERT_TRUE(ParseArchiveHeader(Write(swapped).data(), 32, &read));
    EXPECT_EQ(read.hashTableSize, 64u * 16);
}

TEST(TsrFormat, VersionTwoReadsAsVersionOneAndIsNeverWritten)
{
    Bytes bytes = Write(SampleHeader(3));
    // The version is stored at byte 12 and the header size at byte 4. Patching both turns a
    // written version 3 header into one of version 2, which the writer can't produce.
    StoreLE16(bytes.data() + 12, 2);
    for (uint32_t size : {44u, 68u}) {
        StoreLE32(bytes.data() + 4, size);
        ArchiveHeader read;
        ASSERT_TRUE(ParseArchiveHeader(bytes.data(), size, &read)) << size;
        EXPECT_EQ(read.version, 1);
        EXPECT_EQ(read.hetPos, 0u); // fields from 44 on are not read
        // The archive size is derived as for version 1, from the end of the extended table,
        // although the bytes still hold a 64-bit size of their own.
        EXPECT_EQ(read.archiveSize64, read.extBlockTablePos + 80);
    }
    ArchiveHeader header = SampleHeader(1);
    header.version = 2;
    TestSupport::AssertRecorder recorder;
    // The buffer is larger than the 208 bytes of the longest header, so the refusal can't come
    // from a lack of room.
    uint8_t out[256];
    EXPECT_FALSE(WriteArchiveHeader(header, out, sizeof(out)));
    EXPECT_TRUE(recorder.Saw("false"));
}

TEST(TsrFormat, HeadersThatDoNotFitTheirVersionAreRefused)
{
    struct Case
    {
        const char* what;
        uint16_t version;
        uint32_t headerSize;
        // The number of bytes the parser is told it has. The vector itself always holds 208.
        size_t bufferSize;
    };
    // The first four rows declare a size that their version doesn't accept. The last three hand
    // over fewer bytes than the layout needs; for version 7 that is 207, one less than the 208 of
    // version 3.
    const Case cases[] = {
        {"version 2 of 52 bytes", 2, 52, 208}, {"version 0 of 44 bytes", 0, 44, 208},
        {"version 1 of 32 bytes", 1, 32, 208}, {"version 3 of 200 bytes", 3, 200, 208},
        {"version 1 cut short", 1, 44, 40},    {"version 3 cut short", 3, 208, 200},
        {"version 7 cut short", 7, 300, 207},
    };
    for (const Case& c : cases) {
        Bytes bytes = Write(SampleHeader(3));
        StoreLE16(bytes.data() + 12, c.version);
        StoreLE32(bytes.data() + 4, c.headerSize);
        ArchiveHeader read;
        EXPECT_FALSE(ParseArchiveHeader(bytes.data(), c.bufferSize, &read)) << c.what;
    }
    Bytes bytes = Write(SampleHeader(3));
    bytes[3] = 0x1B; // the user-data magic
    ArchiveHeader read;
    EXPECT_FALSE(ParseArchiveHeader(bytes.data(), bytes.size(), &read));
    // A higher version reads with the version-3 layout.
    StoreLE32(bytes.data(), kArchiveMagic);
    // The declared size is still 208, so only the version number differs from a regular version 3
    // header.
    StoreLE16(bytes.data() + 12, 4);
    ASSERT_TRUE(ParseArchiveHeader(bytes.data(), bytes.size(), &read));
    EXPECT_EQ(read.hetPos, 0x1800u);
}

TEST(TsrFormat, UserDataPutsTheHeaderAtTheNextMultipleOf512)
{
    struct Case
    {
        uint32_t userData;
        uint32_t rawChunk;
        bool ok;
        // The user-data size after room for chunk MD5s was added; without chunks it equals the
        // size asked for.
        uint32_t storedSize;
        // The distance must also cover the 12-byte user-data header: 500 + 12 = 512 just fits,
        // while 501 + 12 = 513 moves on to 1024.
        uint32_t distance;
    };
    // Chunks of 1, 16 and 511 bytes are refused while 512 is accepted. The last row fails because
    // UINT32_MAX - 100 + 12 rounds up to 4 GiB, which a 32-bit distance can't hold.
    const Case cases[] = {
        {1, 0, true, 1, 512},
        {500, 0, true, 500, 512},
        {501, 0, true, 501, 1024},
        {0, 0, true, 0, 512},
        // Chunk MD5s: 1000 bytes reach 1024; with 512-byte chunks the area grows by
        // (1023 / 512) * 16 + 16 = 32 bytes, and the header moves on to 1536.
        {1000, 512, true, 1032, 1536},
        // A chunk no smaller than the distance changes nothing.
        {1000, 1024, true, 1000, 1024},
        {1000, 1, false, 0, 0},
        {1000, 16, false, 0, 0},
        {1000, 511, false, 0, 0},
        {UINT32_MAX - 100, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        UserDataHeader header{};
        ASSERT_EQ(PlanUserData(c.userData, c.rawChunk, &header), c.ok) << c.userData;
        if (!c.ok)
            continue;
        EXPECT_EQ(header.userDataSize, c.storedSize) << c.userData << "/" << c.rawChunk;
        EXPECT_EQ(header.offsetToTSRData, c.distance) << c.userData << "/" << c.rawChunk;
        uint8_t bytes[12];
        WriteUserDataHeader(header, bytes);
        UserDataHeader read{};
        ASSERT_TRUE(ParseUserDataHeader(bytes, sizeof(bytes), &read));
        EXPECT_EQ(read.userDataSize, c.storedSize);
        EXPECT_EQ(read.offsetToTSRData, c.distance);
        // The header takes 12 bytes, so 11 are one too few.
        EXPECT_FALSE(ParseUserDataHeader(bytes, 11, &read));
    }
}

TEST(TsrFormat, PackedFieldsAreLittleEndianBitStreams)
{
    uint8_t bytes[4] = {0xB4, 0x0F, 0x00, 0x80}; // bits 2, 4, 5, 7, 8-11 and 31
    // A field's lowest bit comes first, so the bits 1, 0, 1 read as 1 + 4 = 5.
    EXPECT_EQ(GetBits(bytes, 32, 2, 3), 0x5u);   // bits 2..4 = 1, 0, 1
    // The low four bits come from the upper half of 0xB4 (0xB) and the high four from the lower
    // half of 0x0F (0xF).
    EXPECT_EQ(GetBits(bytes, 32, 4, 8), 0xFBu);  // straddles the first two bytes
    EXPECT_EQ(GetBits(bytes, 32, 0, 32), 0x80000FB4u);
    EXPECT_EQ(GetBits(bytes, 32, 31, 1), 1u);

    uint8_t packed[10] = {};
    // The 64 bits take positions 3 to 66 and so touch nine bytes, more than a single 64-bit load
    // or store can cover.
    ASSERT_TRUE(SetBits(packed, 80, 3, 64, 0x0123456789ABCDEFull));
    EXPECT_EQ(GetBits(packed, 80, 3, 64), 0x0123456789ABCDEFull);
    // Bits 0 to 2 stay zero and the value's lowest byte moves up by 3, which leaves 0x78 in this
    // byte.
    EXPECT_EQ(packed[0], uint8_t(0xEF << 3));
    ASSERT_TRUE(SetBits(packed, 80, 0, 3, 0x7));
    EXPECT_EQ(GetBits(packed, 80, 3, 64), 0x0123456789ABCDEFull); // neighbours untouched
    // A write past the end is refused and changes nothing; a read past it is an assertion.
    uint8_t before[10];
    std::memcpy(before, packed, sizeof(packed));
    // 70 + 11 = 81 is one bit past the 80.
    EXPECT_FALSE(SetBits(packed, 80, 70, 11, 0));
    // UINT64_MAX + 2 wraps round to 1, so a range check that simply adds the two would let this
    // write through.
    EXPECT_FALSE(SetBits(packed, 80, UINT64_MAX, 2, 0));
    EXPECT_EQ(0, std::memcmp(before, packed, sizeof(packed)));
    TestSupport::AssertRecorder recorder;
    EXPECT_EQ(GetBits(packed, 80, 79, 2), 0u);
    EXPECT_TRUE(recorder.Saw("start + length <= num_bits"));

    // Delta bits: most significant first.
    uint8_t delta[2] = {};
    SetDeltaBit(delta, 0, true);
    // Bit 9 is the second bit of byte 1. Counted from the top that is 0x80 >> 1 = 0x40, unlike the
    // packed fields above, which count from the bottom.
    SetDeltaBit(delta, 9, true);
    EXPECT_EQ(delta[0], 0x80);
    EXPECT_EQ(delta[1], 0x40);
    EXPECT_TRUE(GetDeltaBit(delta, 9));
    EXPECT_FALSE(GetDeltaBit(delta, 8));
}

TEST(TsrFormat, ClassicTablesReadAndRefuse)
{
    Bytes table(4 * kHashEntrySize);
    // The last field is the block index. Entries 0 and 2 refer to blocks, while the free ones
    // carry a marker there that is not checked as an index.
    const HashEntry entries[4] = {{1, 2, 0x409, 1, 0, 0},
                                  {3, 4, 0, 0, 0, kHashEntryFree},
                                  {5, 6, 0, 0, 0, 2},
                                  {7, 8, 0, 0, 0, kHashEntryFree}};
    for (int i = 0; i < 4; ++i)
        WriteHashEntry(entries[i], table.data() + i * kHashEntrySize);
    // Byte 11 of an entry is the reserved one. Parsing accepts any value there and reports 0.
    table[11] = 0x5A; // a reserved byte as found on disk
    std::vector<HashEntry> read;
    // With 3 blocks the index 2 of the third entry is the highest one allowed.
    ASSERT_TRUE(ParseHashTable(table.data(), table.size(), 4, 3, &read));
    EXPECT_EQ(read[0].locale, 0x409);
    EXPECT_EQ(read[0].platform, 1);
    EXPECT_EQ(read[0].reserved, 0);
    EXPECT_EQ(read[2].blockIndex, 2u);
    EXPECT_FALSE(ParseHashTable(table.data(), table.size(), 4, 2, &read)); // index 2 of 2 blocks
    EXPECT_FALSE(ParseHashTable(table.data(), table.size() - 1, 4, 3, &read));
    // This is the block index of the second entry: 16 bytes for the first entry plus 12 within the
    // second. A table with a deleted entry is refused as a whole.
    StoreLE32(table.data() + 12 + 16, kHashEntryDeleted);
    EXPECT_FALSE(ParseHashTable(table.data(), table.size(), 4, 3, &read));

    // Block entries widen with bits 32..47 of the offset from the extended table.
    BlockEntry block{};
    // The offset uses all 48 bits it may have: the low 32 go into the classic entry and 0xABCD
    // goes into the extended table.
    block.offset = (int64_t(0xABCD) << 32) | 0x12345678;
    block.sizealloc = 100;
    block.size = 200;
    block.flags = TSR_FILE_EXISTS | TSR_COMPRESSED_SCOMP;
    uint8_t classic[16];
    uint16_t high = 0;
    ASSERT_TRUE(WriteBlockEntry(block, classic, &high));
    EXPECT_EQ(high, 0xABCD);
    std::vector<BlockEntry> blocks;
    uint8_t ext[2];
    StoreLE16(ext, high);
    ASSERT_TRUE(ParseBlockTable(classic, 16, ext, 2, 1, &blocks));
    // The unary plus passes a copy of the value, so the macro doesn't bind a reference to the
    // field itself.
    EXPECT_EQ(+blocks[0].offset, +block.offset);
    EXPECT_EQ(+blocks[0].size, 200);
    EXPECT_EQ(+blocks[0].sizealloc, 100);
    EXPECT_EQ(+blocks[0].flags, +block.flags);
    // Without an extended table the upper bits read as 0, and the offset shrinks to its low 32
    // bits.
    ASSERT_TRUE(ParseBlockTable(classic, 16, nullptr, 0, 1, &blocks));
    EXPECT_EQ(+blocks[0].offset, 0x12345678);
    // One block needs 2 bytes of extended table, so 1 byte is refused.
    EXPECT_FALSE(ParseBlockTable(classic, 16, ext, 1, 1, &blocks));
    // Bit 48 is the first that neither the classic entry nor the 16-bit high part can hold.
    block.offset = int64_t(1) << 48;
    EXPECT_FALSE(WriteBlockEntry(block, classic, &high));
}

TEST(TsrFormat, StoredTablesRoundTripCompressedOrPlain)
{
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i / 100); // compressible
    Bytes noise(33);
    // An odd factor makes all 33 values different modulo 256, so there is no repetition for a
    // compressor to use.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 151 + 7);
    const uint32_t key = Kestrave::Tesral::Format::kHashTableKey;
    for (const Bytes* input : {&data, &noise}) {
        for (bool compress : {false, true}) {
            const Bytes stored = EncodeStoredTable(kHetSignature, *input, compress, key);
            // A compressed table is recognised by being shorter than its header plus the plain
            // data.
            const bool shorter = stored.size() < input->size() + kTableHeaderSize;
            // Asking for compression isn't enough: the noise doesn't get shorter and is stored
            // plain even then.
            EXPECT_EQ(shorter, compress && input == &data);
            EXPECT_EQ(LoadLE32(stored.data()), kHetSignature);
            // The plain data size is stored at byte 8, also when the table is compressed. It stays
            // readable without the key, as does the signature in front.
            EXPECT_EQ(LoadLE32(stored.data() + 8), input->size());
            // Encrypted: the stored words are not the plain ones.
            EXPECT_NE(0, std::memcmp(stored.data() + 12, input->data(), 16));
            Bytes decoded;
            bool wasCompressed = false;
            ASSERT_TRUE(DecodeStoredTable(stored.data(), stored.size(), kHetSignature, key,
                                          &decoded, &wasCompressed));
            EXPECT_EQ(decoded, *input);
            EXPECT_EQ(wasCompressed, shorter);
            EXPECT_FALSE(DecodeStoredTable(stored.data(), stored.size(), kBetSignature, key,
                                           &decoded, &wasCompressed));
        }
    }
    // Longer than its data, or claiming more than any stream could inflate to.
    Bytes stored = EncodeStoredTable(kBetSignature, data, true, key);
    Bytes decoded;
    bool wasCompressed = false;
    // The stored data behind the 12 header bytes has size() - 12 bytes. Claiming a plain size one
    // below that makes the stored form longer than its content.
    StoreLE32(stored.data() + 8, uint32_t(stored.size() - 13));
    EXPECT_FALSE(DecodeStoredTable(stored.data(), stored.size(), kBetSignature, key, &decoded,
                                   &wasCompressed));
    StoreLE32(stored.data() + 8, 0xFFFFFFF0);
    EXPECT_FALSE(DecodeStoredTable(stored.data(), stored.size(), kBetSignature, key, &decoded,
                                   &wasCompressed));
    // Eleven bytes don't even hold the 12 that stand in front of the data.
    EXPECT_FALSE(
        DecodeStoredTable(stored.data(), 11, kBetSignature, key, &decoded, &wasCompressed));
}

} // namespace
