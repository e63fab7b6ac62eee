// Bit fields: layout, the three kinds of block, index checks and the prefix and count queries.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "Packages/Util/BitField.h"
#include "Support/AssertRecorder.h"

namespace {

using Kestrave::Util::BitField;

// The tests drive a bit field over the kinds of memory it can sit on: zeroed bytes of its own, a
// copy of given bytes, and a borrowed block handed back through a release function. They check
// single-bit access first, then ownership, and then the queries that work on whole words or bytes,
// where the boundaries are the risky part. Two different limits run through them: single-bit
// access is bounded by the byte length, the prefix query by the bit count. Calls meant to assert
// run under an AssertRecorder, which lets the test count the assertions and go on.
TEST(BitField, LayoutIsLeastSignificantBitFirst)
{
    BitField field(10);
    EXPECT_EQ(field.Length(), 2);
    EXPECT_EQ(field.BitCount(), 10);
    EXPECT_EQ(field.CountSet(), 0);
    EXPECT_EQ(field.Data()[0], 0);
    EXPECT_EQ(field.Data()[1], 0);

    // Bit 9 is byte 9 >> 3 = 1, bit 9 & 7 = 1, hence 0x02.
    field.Set(9);
    EXPECT_EQ(field.Data()[1], 0x02);
    field.Set(0);
    EXPECT_EQ(field.Data()[0], 0x01);
    EXPECT_EQ(field.Get(9), 1);
    EXPECT_EQ(field.Get(8), 0);
    EXPECT_EQ(field.CountSet(), 2);

    field.Clear(9);
    EXPECT_EQ(field.Get(9), 0);
    EXPECT_EQ(field.Data()[1], 0);
    field.Set(5);
    field.ClearAll();
    EXPECT_EQ(field.CountSet(), 0);
}

TEST(BitField, CopyingFieldOwnsItsOwnBytes)
{
    uint8_t source[3] = {0xFF, 0x0F, 0xAA};
    BitField field(source, 20);
    EXPECT_EQ(field.Length(), 3);
    EXPECT_NE(field.Data(), source);
    // Counts whole bytes: 0xAA adds all 4 of its bits, although two of them lie at 21 and 23,
    // beyond the 20 bits of the field.
    EXPECT_EQ(field.CountSet(), 8 + 4 + 4);
    field.Clear(0);
    EXPECT_EQ(source[0], 0xFF);

    // A null source is allowed and gives a zeroed field.
    BitField fromNull(nullptr, 12);
    EXPECT_EQ(fromNull.CountSet(), 0);
}

// What the release function was called with. It is global because a plain function has no captures
// to carry it, so a test resets it before use.
struct ReleaseLog
{
    int calls = 0;
    void* owner = nullptr;
};
ReleaseLog g_ReleaseLog;

void RecordRelease(void* owner)
{
    ++g_ReleaseLog.calls;
    g_ReleaseLog.owner = owner;
}

TEST(BitField, BorrowingFieldReleasesThroughItsOwner)
{
    g_ReleaseLog = {};
    uint8_t block[4] = {0x01, 0, 0, 0x80};
    // Only the address matters: the field passes it on to the release function unchanged.
    int ownerToken = 0;
    {
        BitField field(block, 32, &ownerToken, &RecordRelease);
        EXPECT_EQ(field.Data(), block);
        EXPECT_EQ(field.CountSet(), 2);
        // Writes straight through to the borrowed block: bit 8 is the lowest bit of block[1].
        field.Set(8);
        EXPECT_EQ(block[1], 0x01);
        EXPECT_EQ(g_ReleaseLog.calls, 0);
    }
    EXPECT_EQ(g_ReleaseLog.calls, 1);
    EXPECT_EQ(g_ReleaseLog.owner, &ownerToken);

    // No owner: nothing to release.
    g_ReleaseLog = {};
    {
        BitField field(block, 32, nullptr, &RecordRelease);
    }
    EXPECT_EQ(g_ReleaseLog.calls, 0);
}

// An index whose byte lies outside the block asserts and touches nothing: the field borrows the
// middle of a larger buffer whose guard bytes must stay as they were.
TEST(BitField, IndexOutsideTheBlockAssertsWithoutTouchingMemory)
{
    TestSupport::AssertRecorder recorder;
    uint8_t buffer[6] = {0x11, 0, 0, 0x22, 0x33, 0x44};
    // Ten bits take two bytes, buffer[1] and buffer[2]; the others are guards.
    BitField field(buffer + 1, 10, nullptr, nullptr);

    // 16 is the first index outside: 16 >> 3 = 2, which is not below the length 2.
    EXPECT_EQ(field.Get(16), 0);
    EXPECT_TRUE(recorder.Saw("(index >> 3) < length", ""));
    recorder.Clear();

    // Seven indexes with three calls each make the 21 assertions expected below. Negative indexes
    // shift to negative bytes, -1 and -8 to byte -1 (buffer[0]) and -9 to byte -2, so a check of
    // the upper bound alone would let them through.
    for (int32_t index : {16, 23, 24, 1000, -1, -8, -9}) {
        field.Set(index);
        field.Clear(index);
        EXPECT_EQ(field.Get(index), 0);
    }
    EXPECT_EQ(recorder.Count(), 21u);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[3], 0x22);
    EXPECT_EQ(buffer[4], 0x33);
    EXPECT_EQ(buffer[5], 0x44);

    // Indexes 10 to 15 lie in the last byte: they are inside the block and do not assert.
    recorder.Clear();
    field.Set(15);
    EXPECT_EQ(field.Get(15), 1);
    EXPECT_EQ(recorder.Count(), 0u);
}

// The argument is the last bit of the prefix, included in the test: 0 asks about one bit, 63 about
// a full 64-bit word.
TEST(BitField, AllSetThroughTestsExactlyThePrefix)
{
    BitField field(200);
    EXPECT_FALSE(field.AllSetThrough(0));
    field.Set(0);
    EXPECT_TRUE(field.AllSetThrough(0));
    EXPECT_FALSE(field.AllSetThrough(1));

    for (int32_t n = 0; n < 63; ++n)
        field.Set(n);
    EXPECT_TRUE(field.AllSetThrough(62));
    EXPECT_FALSE(field.AllSetThrough(63)); // one whole word, bit 63 missing
    field.Set(63);
    EXPECT_TRUE(field.AllSetThrough(63));
    EXPECT_FALSE(field.AllSetThrough(64)); // the word and the low bit of the next byte
    field.Set(64);
    EXPECT_TRUE(field.AllSetThrough(64));

    // Every prefix length against a bit-by-bit answer, with one hole that moves.
    for (int32_t hole = 0; hole < 200; hole += 7) {
        // Steps of 7 move the hole through all eight positions within a byte. 200 bits are three
        // 64-bit words and one more byte, and the last hole, 196, falls in that byte.
        BitField holes(200);
        for (int32_t n = 0; n < 200; ++n)
            if (n != hole)
                holes.Set(n);
        for (int32_t last = 0; last < 200; ++last)
            ASSERT_EQ(holes.AllSetThrough(last), last < hole) << hole << " " << last;
    }
}

TEST(BitField, AllSetThroughBeyondTheFieldIsFalse)
{
    uint8_t block[2] = {0xFF, 0xFF};
    BitField field(block, 10, nullptr, nullptr);
    EXPECT_TRUE(field.AllSetThrough(9));
    // Bit 10 is set in memory, but the field ends at bit 9, so the answer comes from the bit count
    // and not from the block.
    EXPECT_FALSE(field.AllSetThrough(10));
    EXPECT_FALSE(field.AllSetThrough(100000));
    // The prefix through -1 is empty, so it counts as all set.
    EXPECT_TRUE(field.AllSetThrough(-1));
}

TEST(BitField, CountSetMatchesPopcount)
{
    // 1001 bytes are 125 words of 8 bytes and one left over, so the count has to include a tail.
    std::vector<uint8_t> bytes(1001);
    uint32_t x = 12345;
    int expected = 0;
    for (auto& b : bytes) {
        // A fixed seed and wrapping unsigned arithmetic give the same bytes on each run.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
        expected += std::popcount(b);
    }
    BitField field(bytes.data(), 8008);
    EXPECT_EQ(field.CountSet(), expected);

    BitField empty(0);
    EXPECT_EQ(empty.Length(), 0);
    EXPECT_EQ(empty.CountSet(), 0);
}

// The range is widened to whole bytes: bits 9 to 30 touch bytes 1 to 3, so the result is a pointer
// to byte 1 and a count of 3. Both end bits are included.
TEST(BitField, GetByteRange)
{
    BitField field(100);
    int64_t firstByte = -1;
    int32_t byteCount = -1;
    EXPECT_EQ(field.GetByteRange(9, 30, &firstByte, &byteCount), field.Data() + 1);
    EXPECT_EQ(firstByte, 1);
    EXPECT_EQ(byteCount, 3);
    EXPECT_EQ(field.GetByteRange(0, 0, &firstByte, &byteCount), field.Data());
    EXPECT_EQ(byteCount, 1);
    EXPECT_EQ(field.GetByteRange(96, 99, &firstByte, &byteCount), field.Data() + 12);
    EXPECT_EQ(firstByte, 12);
    EXPECT_EQ(byteCount, 1);

    TestSupport::AssertRecorder recorder;
    // 100 bits take 13 bytes, and bit 104 would be in byte 13, one past the end. A refused range
    // returns null, and the count is set to 0 here.
    EXPECT_EQ(field.GetByteRange(0, 104, &firstByte, &byteCount), nullptr);
    EXPECT_EQ(byteCount, 0);
    EXPECT_EQ(field.GetByteRange(-8, 3, &firstByte, &byteCount), nullptr);
    EXPECT_EQ(field.GetByteRange(20, 10, &firstByte, &byteCount), nullptr);
    // One assertion per refused call: end past the block, negative start, and end before start.
    EXPECT_EQ(recorder.Count(), 3u);
    EXPECT_TRUE(recorder.Saw("(lastBit >> 3) < length"));
}

} // namespace
