// Reading archive members through the member layer and their IO handlers: whole and sectored
// members (compressed, checksummed, encrypted, dictionary-coded, single-unit) over sector sizes
// and read patterns, damaged members failing with their reasons, and the member layer's range,
// position and size rules.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/IO/TsrErrorHandler.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Support/MemberFixtures.h"
#include "Support/NewestError.h"
#include "System/Debug/ErrorStack.h"

using namespace System_Tesral;
using TesralTest::BareArchive;
using TesralTest::MemberLayout;
using TesralTest::PackedMember;
using Codec = MemberLayout::Codec;

namespace {

// One name goes to PackMember, RewriteTable and Open in all the tests, so a member is found under
// the same name it was packed with.
const char kName[] = "Data\\Sub\\member.bin";

// Compressible bytes with one sector of noise, so that some sectors are stored raw.
std::vector<uint8_t> MemberBytes(size_t size, uint32_t sectorSize)
{
    std::vector<uint8_t> data = TesralTest::CompressibleBytes(size, uint32_t(size) + sectorSize);
    if (size > sectorSize) {
        const std::vector<uint8_t> noise = TesralTest::NoiseBytes(sectorSize, 5);
        // The noise covers bytes sectorSize up to 2 * sectorSize, cut at the member's end. With
        // 512-byte sectors a size of 513 gets one noise byte, and a size of 5127 gets the whole of
        // sector 1.
        const size_t end = std::min<size_t>(size, 2 * size_t(sectorSize));
        std::copy(noise.begin(), noise.begin() + (end - sectorSize), data.begin() + sectorSize);
    }
    return data;
}

// Stricter than StackedRead, which succeeds with a smaller amount when a range runs past the
// member's end. Here a short read counts as a failure, so callers must pass ranges that lie wholly
// inside the member.
bool ReadMember(const StackedHandleRef& member, uint8_t* buffer, int64_t offset, uint32_t length)
{
    uint32_t amount = length;
    return StackedRead(&member, buffer, offset, &amount) && amount == length;
}

// True when some entry of the calling thread's error stack has this text in it.
bool StackHas(const std::string& text, int32_t code)
{
    // Text and code must match on the same entry. The text is searched as a substring, so a caller
    // may give just the start of a message and leave off numbers that vary.
    for (const Kestrave::Debug::ErrorEntry* e = Kestrave::Debug::GetErrorStack(); e; e = e->next)
        if (std::string(e->text).find(text) != std::string::npos && e->code == code)
            return true;
    return false;
}

// Empties the stack so that entries left by an earlier case or by opening the member can't satisfy
// a later StackHas.
void ClearErrors()
{
    Kestrave::Debug::ErrorStackSetTop(nullptr);
}

struct Pattern
{
    const char* name;
    // The ranges to read, from the member's size and the sector size.
    std::function<std::vector<std::pair<int64_t, uint32_t>>(int64_t, uint32_t)> ranges;
};

// Each range has to stay inside the member for sizes down to 0 and 1, because ReadMember wants the
// full length back. That is why starts and lengths are clipped with min; for an empty member a
// pattern gives either no range or one of length 0.
std::vector<Pattern> Patterns()
{
    using Ranges = std::vector<std::pair<int64_t, uint32_t>>;
    return {
        {"whole",
         [](int64_t size, uint32_t) {
             return Ranges{{0, uint32_t(size)}};
         }},
        {"aligned",
         [](int64_t size, uint32_t s) {
             // Reads start on sector edges and take two sectors each. A member of 10 sectors and 7
             // bytes gives six reads, the last one of 7 bytes.
             Ranges ranges;
             for (int64_t at = 0; at < size; at += 2 * int64_t(s))
                 ranges.push_back({at, uint32_t(std::min<int64_t>(2 * s, size - at))});
             return ranges;
         }},
        {"unaligned head",
         [](int64_t size, uint32_t s) {
             // Starts just past the middle of sector 0 and ends on a sector edge when the member
             // is long enough. With 512-byte sectors that is offset 257 and length 1279, ending at
             // 1536.
             const int64_t at = std::min<int64_t>(s / 2 + 1, size);
             return Ranges{{at, uint32_t(std::min<int64_t>(size - at, 3 * int64_t(s) - at))}};
         }},
        {"unaligned tail",
         [](int64_t size, uint32_t s) {
             // Starts on a sector edge and stops three bytes into the third sector, so the last
             // sector is only partly wanted: 1027 bytes for 512-byte sectors.
             return Ranges{{0, uint32_t(std::min<int64_t>(size, 2 * int64_t(s) + 3))}};
         }},
        {"mid-sector to end",
         [](int64_t size, uint32_t s) {
             // Neither end need be aligned. For 512-byte sectors and a size of 5127 it reads 4957
             // bytes from offset 170, including the short last sector.
             const int64_t at = std::min<int64_t>(s / 3, size);
             return Ranges{{at, uint32_t(size - at)}};
         }},
        {"byte by byte",
         [](int64_t size, uint32_t s) {
             Ranges ranges;
             // The cap of two sectors and 5 bytes crosses two sector edges while keeping the
             // number of calls down: 1029 reads for 512-byte sectors, however long the member is.
             for (int64_t at = 0; at < std::min<int64_t>(size, 2 * int64_t(s) + 5); ++at)
                 ranges.push_back({at, 1});
             return ranges;
         }},
    };
}

} // namespace

TEST(IOHandler, ReadTable)
{
    struct Kind
    {
        const char* name;
        MemberLayout layout;
    };
    auto layout = [](Codec codec, bool checksums, bool encrypted, bool adjusted, bool single) {
        MemberLayout l;
        l.codec = codec;
        l.checksums = checksums;
        l.encrypted = encrypted;
        l.keyAdjusted = adjusted;
        l.singleUnit = single;
        return l;
    };
    // The flags run in the order checksums, encrypted, adjusted, single. The "pkware encrypted
    // adjusted" row has checksums on as well.
    const Kind kinds[] = {
        {"plain", layout(Codec::Stored, false, false, false, false)},
        {"compressed", layout(Codec::Zlib, false, false, false, false)},
        {"checksummed", layout(Codec::Zlib, true, false, false, false)},
        {"encrypted", layout(Codec::Zlib, false, true, false, false)},
        {"encrypted adjusted checksummed", layout(Codec::Zlib, true, true, true, false)},
        {"pkware", layout(Codec::PKWare, false, false, false, false)},
        {"pkware encrypted adjusted", layout(Codec::PKWare, true, true, true, false)},
        {"single-unit", layout(Codec::Zlib, false, false, false, true)},
        {"single-unit pkware encrypted", layout(Codec::PKWare, false, true, false, true)},
    };
    const std::vector<Pattern> patterns = Patterns();
    for (uint32_t s : {512u, 4096u, 0x4000u, 0x10000u}) {
        BareArchive archive(s);
        // The sizes sit around the sector edges: empty, one byte, one short of a sector, exactly
        // one, one over, and eleven sectors of which the last holds 7 bytes.
        for (int64_t size : {int64_t(0), int64_t(1), int64_t(s) - 1, int64_t(s), int64_t(s) + 1,
                             10 * int64_t(s) + 7}) {
            const std::vector<uint8_t> data = MemberBytes(size_t(size), s);
            for (const Kind& kind : kinds) {
                PackedMember member =
                    TesralTest::PackMember(data, s, kind.layout, kName, archive.NextOffset());
                archive.Place(&member);
                // One handle serves all the patterns, so only the first, "whole", meets a freshly
                // opened member. The later ones also show that reads don't depend on where the
                // previous one ended.
                StackedHandleRef handle;
                ASSERT_TRUE(archive.Open(&handle, member, kName));
                for (const Pattern& pattern : patterns) {
                    SCOPED_TRACE(testing::Message() << "sector " << s << " size " << size << " "
                                                    << kind.name << " " << pattern.name);
                    // The extra byte is a guard against writes past the member's end. It also
                    // keeps the buffer non-empty for a member of size 0.
                    std::vector<uint8_t> out(data.size() + 1, 0xEE);
                    for (const auto& [offset, length] : pattern.ranges(size, s)) {
                        ASSERT_TRUE(ReadMember(handle, out.data() + offset, offset, length))
                            << offset << "+" << length << ": " << TestSupport::NewestErrorText();
                        ASSERT_TRUE(std::equal(data.begin() + offset,
                                               data.begin() + offset + length,
                                               out.begin() + offset))
                            << offset << "+" << length;
                    }
                    // The last range of several patterns ends exactly at the member's size, so a
                    // handler that copies a whole sector instead of the remaining bytes would
                    // change this byte.
                    EXPECT_EQ(out[data.size()], 0xEE);
                }
                // An empty member is never asked for a byte by any pattern, so the hook is checked
                // only where data was read.
                if (size > 0) {
                    EXPECT_EQ(handle.Get()->readHook, ReadDataHook);
                }
            }
        }
    }
}

TEST(IOHandler, SingleUnitMembersNeverReadTables)
{
    BareArchive archive(512);
    MemberLayout layout;
    layout.singleUnit = true;
    const std::vector<uint8_t> data = TesralTest::CompressibleBytes(5000);
    PackedMember member = TesralTest::PackMember(data, 512, layout, kName, archive.NextOffset());
    archive.Place(&member);
    StackedHandleRef handle;
    ASSERT_TRUE(archive.Open(&handle, member, kName));
    // The cast is unchecked and relies on Open having built a SectorReadHandler for this layout.
    auto* handler = static_cast<SectorReadHandler*>(handle.Get()->ioHandler);
    EXPECT_EQ(handle.Get()->readHook, ReadDataHook);
    EXPECT_EQ(handler->sectorCount, 1u);
    // The whole member acts as one sector: its size replaces the archive's 512, by which 5000
    // bytes would make 10 sectors.
    EXPECT_EQ(handler->sectorSize, 5000u);
    // With 512-byte sectors offset 700 would fall in sector 1. Here even 10 bytes widen to the
    // full stored block, starting at 0 because no table comes before the data.
    int64_t offset = 700;
    uint32_t length = 10;
    EXPECT_TRUE(SFileGetPhysicalAddressSpan(&handle, &offset, &length, 0));
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(length, uint32_t(member.stored.size()));
}

namespace {

// A member of 4 sectors of 512 and 7 bytes, checksummed, its table and sectors open to damage.
struct DamageCase
{
    const char* name;
    // Runs on the packed member before it is placed in the archive, so the damage is in the bytes
    // that the handle later reads.
    std::function<void(PackedMember*)> damage;
    const char* where;
    int32_t code;
    // Noise data makes the sectors stay raw at their full 512 bytes, for cases that need known
    // sector lengths or must not fail in the decoder.
    bool noise = false;
};

// Entry i is where sector i starts, entry sectorCount is where the sectors end and the checksum
// table begins, and entry sectorCount + 1 is where that ends. The member's own table is changed
// first and then passed on for rewriting, so later steps of a case see the new value.
void SetTable(PackedMember* member, size_t index, uint32_t value)
{
    member->table[index] = value;
    TesralTest::RewriteTable(member, member->table, kName);
}

} // namespace

TEST(IOHandler, DamagedMembersFailWithTheirReason)
{
    constexpr uint32_t S = 512;
    // Five checksummed sectors need 7 table entries, 28 bytes, so an entry 0 of 4 points into the
    // table itself, and a stored size of 8 can't hold it. "A sector longer than raw" moves entry 1
    // to 28 + 513 = 541; with raw sectors entry 2 is 1052, so the order still holds and only the
    // length rule breaks. The wrong checksum flips a bit in a raw sector, which no decoder would
    // notice. The wrong length, 2559, still makes 5 sectors, but the last should then give 511
    // bytes and decodes to 512.
    const DamageCase cases[] = {
        {"entries not increasing", [](PackedMember* m) { SetTable(m, 2, m->table[1]); },
         "ValidateSectorTable - fail to validate 2", 104},
        {"entry past the stored size",
         [](PackedMember* m) { SetTable(m, m->sectorCount, uint32_t(m->stored.size()) + 1); },
         "ValidateSectorTable", 104},
        {"entry 0 too small", [](PackedMember* m) { SetTable(m, 0, 4); },
         "ValidateSectorTable - fail to validate 0", 104},
        {"entry 0 past the stored size",
         [](PackedMember* m) { SetTable(m, 0, uint32_t(m->stored.size()) + 4); },
         "ValidateSectorTable - fail to validate 0", 104},
        {"checksum end before its start",
         [](PackedMember* m) { SetTable(m, m->sectorCount + 1, m->table[m->sectorCount] - 1); },
         "ValidateSectorTable", 104},
        {"checksum end past the stored size",
         [](PackedMember* m) { SetTable(m, m->sectorCount + 1, uint32_t(m->stored.size()) + 1); },
         "ValidateSectorTable", 104},
        {"a sector longer than raw", [](PackedMember* m) { SetTable(m, 1, m->table[0] + S + 1); },
         "ValidateSectorTable - fail to validate 1", 104, true},
        {"a wrong checksum", [](PackedMember* m) { m->stored[m->table[1] + 3] ^= 0x40; },
         "ProcessSectors - transform error 1,", 1006, true},
        {"a garbage sector",
         [](PackedMember* m) {
             for (uint32_t at = m->table[0]; at < m->table[1]; ++at)
                 m->stored[at] = uint8_t(at * 13);
             // Set after the fill loop, which would overwrite it. The sector then names a codec
             // and fails while decoding.
             m->stored[m->table[0]] = 0x02;
         },
         "ProcessSectors - transform error 0,", 1006},
        {"a wrong decoded length", [](PackedMember* m) { m->entry.size -= 1; },
         "ProcessSectors - transform error 4,", 1006},
        {"a garbage checksum table",
         [](PackedMember* m) {
             // One byte short of the raw table, so it must decode; a zlib type byte on garbage.
             SetTable(m, m->sectorCount + 1, m->table[m->sectorCount + 1] - 1);
             m->stored[m->table[m->sectorCount]] = 0x02;
         },
         "InitializeChecksumTable - fail to decompress checksum", 1006},
        {"a stored size too small for the table", [](PackedMember* m) { m->entry.sizealloc = 8; },
         "ValidateSectorTable", 104},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        BareArchive archive(S);
        MemberLayout layout;
        layout.checksums = true;
        std::vector<uint8_t> data = TesralTest::CompressibleBytes(5 * S);
        if (c.noise)
            data = TesralTest::NoiseBytes(5 * S);
        PackedMember member = TesralTest::PackMember(data, S, layout, kName, archive.NextOffset());
        c.damage(&member);
        archive.Place(&member);
        StackedHandleRef handle;
        // Opening succeeds even with a damaged table; the failure is expected from the first read.
        ASSERT_TRUE(archive.Open(&handle, member, kName));
        std::vector<uint8_t> out(data.size());
        ClearErrors();
        // Uses the entry's size rather than data.size(), since one case lowers it by 1 and a
        // longer range would come back short for another reason.
        EXPECT_FALSE(ReadMember(handle, out.data(), 0, uint32_t(member.entry.size)));
        EXPECT_TRUE(StackHas(c.where, c.code))
            << Kestrave::Debug::ErrorEntry::GetText(Kestrave::Debug::GetErrorStack());
        // The handler's reason and the member layer's own entry must both be on the stack. The
        // offset is 0 because that is where the read began, whichever sector was bad.
        EXPECT_TRUE(StackHas("tesral_read - fail to repair offset 0", 87));
    }
}

// A flipped byte in a raw sector comes back flipped, and the read succeeds, both when the member
// has no checksums and when the sector's checksum is 0.
TEST(IOHandler, UncheckedSectorsReadAsStored)
{
    constexpr uint32_t S = 512;
    const std::vector<uint8_t> data = TesralTest::NoiseBytes(4 * S);
    for (bool checksums : {false, true}) {
        SCOPED_TRACE(checksums ? "checksum 0 for sector 1" : "no checksum entry");
        BareArchive archive(S);
        MemberLayout layout;
        layout.checksums = checksums;
        layout.zeroChecksumSector = 1;
        PackedMember member = TesralTest::PackMember(data, S, layout, kName, archive.NextOffset());
        // Four sectors take 5 table entries, or 6 with checksums, so sector 0 starts at byte 20 or
        // 24.
        EXPECT_EQ(member.table[0], checksums ? 4 * 4 + 8u : 4 * 4 + 4u);
        member.stored[member.table[1] + 9] ^= 0xFF; // sector 1 is stored raw
        archive.Place(&member);
        StackedHandleRef handle;
        ASSERT_TRUE(archive.Open(&handle, member, kName));
        std::vector<uint8_t> out(data.size());
        ASSERT_TRUE(ReadMember(handle, out.data(), 0, uint32_t(out.size())));
        std::vector<uint8_t> expected = data;
        // Byte 9 of sector 1 is byte 521 of the member, as a raw sector maps one to one.
        expected[S + 9] ^= 0xFF;
        EXPECT_EQ(out, expected);
    }
}

TEST(IOHandler, StandaloneRepairHandlerReadsPastBadSectorsAndListsThem)
{
    constexpr uint32_t S = 512;
    BareArchive archive(S);
    MemberLayout layout;
    layout.checksums = true;
    const std::vector<uint8_t> data = TesralTest::CompressibleBytes(10 * S);
    PackedMember member = TesralTest::PackMember(data, S, layout, kName, archive.NextOffset());
    // One bit is flipped in sectors 3 and 7, with good sectors between and after them, so the read
    // has to go on past the first failure to list both.
    member.stored[member.table[3] + 2] ^= 1;
    member.stored[member.table[7] + 2] ^= 1;
    archive.Place(&member);
    StackedHandleRef handle;
    ASSERT_TRUE(archive.Open(&handle, member, kName, kOpenCollectBadSectors));
    std::vector<uint8_t> out(data.size());
    EXPECT_TRUE(ReadMember(handle, out.data(), 0, uint32_t(out.size())));
    // Only the three sectors before the first bad one are compared; what the buffer holds from
    // sector 3 on is left open.
    EXPECT_EQ(memcmp(out.data(), data.data(), 3 * S), 0);
    std::vector<int32_t> bad;
    EXPECT_TRUE(handle.Get()->errorHandler->GetBadSectors(&bad));
    EXPECT_EQ(bad, (std::vector<int32_t>{3, 7}));
}

TEST(IOHandler, PhysicalAddressSpanThroughTheSectorTable)
{
    constexpr uint32_t S = 512;
    BareArchive archive(S);
    const std::vector<uint8_t> data = TesralTest::CompressibleBytes(4 * S + 7);
    PackedMember member =
        TesralTest::PackMember(data, S, MemberLayout(), kName, archive.NextOffset());
    archive.Place(&member);
    StackedHandleRef handle;
    ASSERT_TRUE(archive.Open(&handle, member, kName));
    struct Case
    {
        int64_t offset;
        uint32_t length;
        int64_t wantOffset;
        uint32_t wantLength;
    };
    const int64_t stored = member.entry.sizealloc;
    // Results count from the start of the member's stored bytes. A range from 0 to the end also
    // takes in the table, so it starts at 0 and not at table[0]; one at the very end gives an
    // empty span there. Otherwise the span widens to whole sectors: 522 with length 100 lies in
    // sector 1, while 512 with length 1025 reaches one byte into sector 3 and so ends at table[4].
    // Length 5000 from sector 3 is cut at the member's end, table[5].
    const Case cases[] = {
        {0, uint32_t(data.size()), 0, uint32_t(stored)},
        {int64_t(data.size()), 9, stored, 0},
        {S + 10, 100, member.table[1], member.table[2] - member.table[1]},
        {S, 2 * S + 1, member.table[1], member.table[4] - member.table[1]},
        {3 * S, 5000, member.table[3], member.table[5] - member.table[3]},
    };
    for (const Case& c : cases) {
        // The call overwrites both values with the result, so it works on copies of the case's
        // input.
        int64_t offset = c.offset;
        uint32_t length = c.length;
        EXPECT_TRUE(SFileGetPhysicalAddressSpan(&handle, &offset, &length, 0)) << c.offset;
        EXPECT_EQ(offset, c.wantOffset) << c.offset;
        EXPECT_EQ(length, c.wantLength) << c.offset;
    }
}

namespace {

// Shared by all CountingHandler objects and kept between tests, so a test that checks it must set
// it to 0 first.
int s_grows = 0;

// A handler whose Grow is counted and whose Write goes to the source (the base Write).
class CountingHandler : public TesralReadHandler
{
public:
    using TesralReadHandler::TesralReadHandler;
    bool Write(const void* buffer, int64_t offset, uint32_t amount) override
    {
        // The qualified call skips the write of TesralReadHandler and runs the base one directly.
        return IOHandler::Write(buffer, offset, amount);
    }
    bool Grow() override
    {
        ++s_grows;
        // Reporting failure makes a growing StackedSetSize fail too, so the test can see that the
        // result is passed on.
        return false;
    }
};
// The object is built in the space of the handler it replaces, so it must not be larger.
static_assert(sizeof(CountingHandler) <= sizeof(TesralReadHandler));

// An error handler whose read repair succeeds.
class RepairingHandler : public Kestrave::Tesral::TsrErrorHandler
{
public:
    // Claims success without touching the buffer or the amount.
    bool HandleReadTSRFileError(StackedHandle*, void*, int64_t, uint32_t*) override { return true; }
};

// A plain member of 1000 bytes with the counting handler in place of its own.
struct PlainMember
{
    // Declared before the handle so that it is destroyed after it; the open handle reads from this
    // archive.
    BareArchive archive{512};
    std::vector<uint8_t> data = TesralTest::NoiseBytes(1000);
    PackedMember member;
    StackedHandleRef handle;

    PlainMember()
    {
        MemberLayout layout;
        // Stored without a codec, so the archive's bytes equal data and the tests can compare them
        // directly.
        layout.codec = Codec::Stored;
        member = TesralTest::PackMember(data, 512, layout, kName, archive.NextOffset());
        archive.Place(&member);
        EXPECT_TRUE(archive.Open(&handle, member, kName));
        StackedHandle* h = handle.Get();
        // The handler lives in memory that is part of the handle's record, so it is destroyed in
        // place and the new one is built at the same spot. Using delete here would free memory
        // that was not allocated on its own.
        h->ioHandler->~IOHandler();
        h->ioHandler = new (GetTsrHandleRecordPreallocPart(h, kPartIOHandler)) CountingHandler(h);
    }
};

} // namespace

TEST(MemberLayer, ReadsStayInsideTheMember)
{
    PlainMember plain;
    uint8_t buffer[16];
    uint32_t amount = 16;
    // The end itself, 1000, is a valid offset and gives success with 0 bytes; only offsets beyond
    // it are errors.
    EXPECT_TRUE(StackedRead(&plain.handle, buffer, 1000, &amount));
    EXPECT_EQ(amount, 0u);
    amount = 16;
    // 990 + 16 passes the end, so the amount is cut to the 10 bytes left and the read still
    // succeeds.
    EXPECT_TRUE(StackedRead(&plain.handle, buffer, 990, &amount));
    EXPECT_EQ(amount, 10u);
    EXPECT_EQ(memcmp(buffer, plain.data.data() + 990, 10), 0);
    // Cleared so that the code checked below can only come from the failing read.
    SFileSetLastError(0);
    amount = 16;
    EXPECT_FALSE(StackedRead(&plain.handle, buffer, 1001, &amount));
    EXPECT_EQ(TestSupport::NewestErrorText(), "tesral_read - offset:1001 out of range (0, 1000)");
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(StackedRead(&plain.handle, buffer, -1, &amount));
}

TEST(MemberLayer, WritesGoToThePositionWhereTheLastReadEnded)
{
    PlainMember plain;
    uint8_t buffer[10];
    uint32_t amount = 10;
    // Leaves the position at 20 + 10 = 30, which the write below picks up.
    ASSERT_TRUE(StackedRead(&plain.handle, buffer, 20, &amount));
    const uint8_t patch[4] = {1, 2, 3, 4};
    amount = 4;
    // The offset of 500 has no effect: the 4 bytes land at 30 and the position moves on to 34. The
    // checks on the storage look at both places.
    ASSERT_TRUE(StackedWrite(&plain.handle, patch, 500, &amount));
    EXPECT_EQ(plain.handle.Get()->position, 34);
    const uint8_t* storage = plain.archive.storage.data + plain.member.entry.offset;
    EXPECT_EQ(memcmp(storage + 30, patch, 4), 0);
    EXPECT_EQ(storage[500], plain.data[500]);
}

TEST(MemberLayer, OnlyAGrowingSetSizeCallsTheHandler)
{
    PlainMember plain;
    s_grows = 0;
    // Going from 1000 to 600 only changes the size the member layer reports; the handler isn't
    // asked.
    EXPECT_TRUE(StackedSetSize(&plain.handle, 600));
    EXPECT_EQ(s_grows, 0);
    int64_t size = 0;
    EXPECT_TRUE(StackedGetSize(&plain.handle, &size));
    EXPECT_EQ(size, 600);
    // 700 is less than the original 1000 but more than the present 600, so it counts as growing.
    // Grow is called once and its failure is returned.
    EXPECT_FALSE(StackedSetSize(&plain.handle, 700));
    EXPECT_EQ(s_grows, 1);
}

TEST(MemberLayer, FailedReadsAskTheErrorHandlerAndStillFail)
{
    constexpr uint32_t S = 512;
    for (bool repairs : {false, true}) {
        SCOPED_TRACE(repairs ? "repaired" : "not repaired");
        BareArchive archive(S);
        MemberLayout layout;
        layout.checksums = true;
        const std::vector<uint8_t> data = TesralTest::CompressibleBytes(3 * S);
        PackedMember member = TesralTest::PackMember(data, S, layout, kName, archive.NextOffset());
        // One bit in the checksummed sector 1 is enough to make the read of all three sectors
        // fail.
        member.stored[member.table[1] + 1] ^= 4;
        archive.Place(&member);
        StackedHandleRef handle;
        ASSERT_TRUE(archive.Open(&handle, member, kName));
        if (repairs) {
            // Same replacement in place as for the IO handler, in the error handler's part of the
            // record. It is done after opening and before the first read.
            StackedHandle* h = handle.Get();
            h->errorHandler->~TsrErrorHandler();
            h->errorHandler =
                new (GetTsrHandleRecordPreallocPart(h, kPartErrorHandler)) RepairingHandler();
        }
        std::vector<uint8_t> out(data.size());
        ClearErrors();
        EXPECT_FALSE(ReadMember(handle, out.data(), 0, uint32_t(out.size())));
        // The read fails in both runs. A repair that reports success only keeps the "fail to
        // repair" entry off the stack.
        EXPECT_EQ(StackHas("tesral_read - fail to repair offset", 87), !repairs);
    }
}
