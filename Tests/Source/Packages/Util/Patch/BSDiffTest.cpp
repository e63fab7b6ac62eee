// The binary difference and its packed form: bsdiff's own patches on seeded pairs, and hand-made
// differences for every bound (signed numbers, blocks that do not fit, unused bytes).
#include <cstring>

#include "Packages/Util/Patch/Patch.h"
#include "Support/PatchTestSupport.h"
#include "System/Memory/Memory.h"

namespace {

using namespace Kestrave::Patch;
using PatchTest::Bytes;
using PatchTest::Put32;

// The sign bit of a sign-magnitude number. The cases below also put it into raw length fields,
// where 0x8000000C stands for -12.
constexpr uint32_t kNegative = 0x80000000u;

// A 32-bit sign-magnitude value.
uint32_t SM(int64_t value)
{
    // -5 becomes 0x80000005, not the two's complement 0xFFFFFFFB. The magnitude has to fit in 31
    // bits, because a larger one would run into the sign bit.
    return value < 0 ? kNegative | uint32_t(-value) : uint32_t(value);
}

// One control step: add x diff bytes to the old bytes, take y bytes straight from the extra block,
// then move the old position by z on top of the x already passed. With old bytes 10, 20, 30, the
// step {3, 2, 1}, diff {1, 1, 1} and extra {7, 8} give 11, 21, 31, 7, 8.
struct Triple
{
    int64_t x, y, z;
};

// A difference from its parts; the header fields may be given raw.
Bytes Difference(const std::vector<Triple>& control, const Bytes& diff, const Bytes& extra,
                 uint32_t newSize, int64_t controlField = -1, int64_t diffField = -1)
{
    // The control block is built first because the header in front of it holds its byte size, 12
    // for each triple.
    Bytes body;
    for (const auto& t : control) {
        Put32(&body, SM(t.x));
        Put32(&body, SM(t.y));
        Put32(&body, SM(t.z));
    }
    Bytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // The default -1 asks for the real block size. A value from 0 up is written as it is, so a
    // case can claim a length that the bytes do not bear out.
    Put32(&out, controlField >= 0 ? uint32_t(controlField) : uint32_t(body.size()));
    // A zero word behind each 32-bit length keeps the lengths at offsets 8, 16 and 24 and the
    // header at 32 bytes, the layout of bsdiff's own 64-bit fields.
    Put32(&out, 0);
    Put32(&out, diffField >= 0 ? uint32_t(diffField) : uint32_t(diff.size()));
    Put32(&out, 0);
    Put32(&out, newSize);
    Put32(&out, 0);
    // The blocks follow unpacked. The extra block has no length field, so whatever lies behind the
    // diff block counts as extra.
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), diff.begin(), diff.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

bool RunDifference(const Bytes& difference, const Bytes& oldBytes, uint32_t newSize, Bytes* out)
{
    // One guard byte behind the new buffer catches a write past it.
    out->assign(newSize + 1, 0xEE);
    const bool ok = ApplyBSDiff(difference.data(), uint32_t(difference.size()), out->data(),
                                newSize, oldBytes.data(), uint32_t(oldBytes.size()));
    // Checked after a refusal too: a bad difference may leave the buffer half written, but must
    // not reach beyond it.
    EXPECT_EQ(0xEE, out->back());
    // Without the guard byte, callers can compare the buffer directly with the expected file.
    out->pop_back();
    return ok;
}

TEST(BSDiff, BsdiffPatchesRebuildTheNewFile)
{
    const struct
    {
        uint32_t seed;
        size_t size;
    } pairs[] = {{1, 64}, {2, 300}, {3, 5000}, {4, 70000}, {5, 200000}};
    for (const auto& p : pairs) {
        Bytes oldBytes;
        Bytes newBytes;
        PatchTest::MakePair(p.seed, p.size, &oldBytes, &newBytes);
        Bytes difference;
        ASSERT_TRUE(PatchTest::Diff(oldBytes, newBytes, &difference));
        Bytes out;
        ASSERT_TRUE(RunDifference(difference, oldBytes, uint32_t(newBytes.size()), &out)) << p.size;
        EXPECT_EQ(newBytes, out);

        // Nothing is skipped here, so the packed size counts just the difference itself. The
        // result must match the one from the unpacked route.
        const Bytes packed = TestSupport::PackDifference(difference, 0);
        out.assign(newBytes.size(), 0);
        ASSERT_TRUE(ApplyPackedBSDiff(packed.data(), uint32_t(packed.size()), out.data(),
                                      uint32_t(out.size()), oldBytes.data(),
                                      uint32_t(oldBytes.size())));
        EXPECT_EQ(newBytes, out);

        // The same patch against a new buffer of another size, or cut short, fails.
        EXPECT_FALSE(RunDifference(difference, oldBytes, uint32_t(newBytes.size() + 1), &out));
        // Dropping the last byte leaves the header as it was, so the control steps ask for one
        // byte more than the blocks still hold.
        Bytes cut(difference.begin(), difference.end() - 1);
        EXPECT_FALSE(RunDifference(cut, oldBytes, uint32_t(newBytes.size()), &out));
    }
}

TEST(BSDiff, HandMadeDifferences)
{
    const Bytes old = {10, 20, 30, 40, 50};
    // Old positions outside the old file count as zero bytes. In the second case the first step
    // ends at 1 - 3 = -2, so the next two bytes are the diff bytes 5 and 6 alone. In the third, 3
    // + 3 = 6 lies past the five old bytes, which gives 4 and 5.
    const struct
    {
        const char* name;
        Bytes difference;
        // The size given to ApplyBSDiff, kept apart from the one in the header so that the two can
        // disagree.
        uint32_t newSize;
        bool ok;
        // Compared only when the case succeeds; after a refusal the buffer's content is left open.
        Bytes expected;
    } cases[] = {
        {"copy, extra and step",
         Difference({{3, 2, 1}}, {1, 1, 1}, {7, 8}, 5),
         5,
         true,
         {11, 21, 31, 7, 8}},
        {"old position before the start",
         Difference({{1, 0, -3}, {2, 0, 0}}, {1, 5, 6}, {}, 3),
         3,
         true,
         {11, 5, 6}},
        {"old position past the end",
         Difference({{3, 0, 3}, {2, 0, 0}}, {1, 2, 3, 4, 5}, {}, 5),
         5,
         true,
         {11, 22, 33, 4, 5}},
        {"empty", Difference({}, {}, {}, 0), 0, true, {}},
        // x = 0x80000005 is -5: "position + x <= size" would let it through.
        // Unchecked, the second triple would write 5 bytes in front of the new buffer.
        {"negative copy length",
         Difference({{-5, 0, 0}, {10, 0, 0}}, Bytes(5, 1), {}, 5),
         5,
         false,
         {}},
        {"negative extra length",
         Difference({{0, -3, 0}, {0, 8, 0}}, {}, Bytes(5, 1), 5),
         5,
         false,
         {}},
        {"extra bytes left unused", Difference({{3, 2, 1}}, {1, 1, 1}, {7, 8, 9}, 5), 5, false, {}},
        {"diff bytes left unused", Difference({{3, 2, 1}}, {1, 1, 1, 1}, {7, 8}, 5), 5, false, {}},
        {"control left unused",
         Difference({{3, 2, 1}, {0, 0, 0}}, {1, 1, 1}, {7, 8}, 5),
         5,
         false,
         {}},
        {"control ends early", Difference({{3, 2, 1}}, {1, 1, 1}, {7, 8, 9}, 6), 6, false, {}},
        {"copy passes the new size", Difference({{6, 0, 0}}, Bytes(6, 0), {}, 5), 5, false, {}},
        {"copy passes the diff block", Difference({{5, 0, 0}}, Bytes(4, 0), {0}, 5), 5, false, {}},
        {"extra passes the new size",
         Difference({{3, 3, 0}}, {1, 1, 1}, {7, 8, 9}, 5),
         5,
         false,
         {}},
        {"extra passes the extra block",
         Difference({{3, 3, 0}}, {1, 1, 1}, {7, 8}, 6),
         6,
         false,
         {}},
        {"new size differs", Difference({{3, 2, 1}}, {1, 1, 1}, {7, 8}, 5), 6, false, {}},
        {"control block past the patch",
         Difference({{3, 2, 1}}, {1, 1, 1}, {7, 8}, 5, 0x7FFFFFF0),
         5,
         false,
         {}},
        {"diff block past the patch",
         Difference({{3, 2, 1}}, {1, 1, 1}, {7, 8}, 5, -1, 0x7FFFFFF0),
         5,
         false,
         {}},
        {"negative control length", Difference({}, {}, {}, 0, kNegative | 12), 0, false, {}},
        {"negative diff length", Difference({}, {}, {}, 0, -1, kNegative | 1), 0, false, {}},
        {"short header", Bytes(31, 0), 0, false, {}},
    };
    for (const auto& c : cases) {
        Bytes out;
        ASSERT_EQ(c.ok, RunDifference(c.difference, old, c.newSize, &out)) << c.name;
        if (c.ok) {
            EXPECT_EQ(c.expected, out) << c.name;
        }
    }
    // The "empty" case above accepts this same difference, so the changed last character of the
    // magic is the only reason to refuse it.
    Bytes badMagic = Difference({}, {}, {}, 0);
    badMagic[7] = '1';
    Bytes out;
    EXPECT_FALSE(RunDifference(badMagic, old, 0, &out));
}

TEST(BSDiff, UnpackPatch)
{
    // Packed data is a little-endian size, then codes. A code with the high bit set copies its low
    // seven bits plus one literal bytes; any other code makes its value plus one zeros. So 0x82
    // takes three literals and 0x01 adds two zeros, five bytes in all.
    const struct
    {
        const char* name;
        Bytes packed;
        // Header bytes that the size field counts but the codes do not make: a size of 7 with 2
        // skipped leaves 5 bytes to unpack.
        uint32_t skipped;
        bool ok;
        Bytes expected;
    } cases[] = {
        {"literals and zeros",
         {5, 0, 0, 0, 0x82, 0x41, 0x42, 0x43, 0x01},
         0,
         true,
         {0x41, 0x42, 0x43, 0, 0}},
        {"header counted in the size",
         {7, 0, 0, 0, 0x82, 0x41, 0x42, 0x43, 0x01},
         2,
         true,
         {0x41, 0x42, 0x43, 0, 0}},
        {"runs clamped to the size", {4, 0, 0, 0, 0x7F}, 0, true, {0, 0, 0, 0}},
        {"nothing after the size", {24, 0, 0, 0}, 24, true, {}},
        {"codes end short", {6, 0, 0, 0, 0x82, 0x41, 0x42, 0x43, 0x01}, 0, false, {}},
        {"literal past the input", {5, 0, 0, 0, 0x84, 0x41, 0x42}, 0, false, {}},
        {"size below the header", {5, 0, 0, 0, 0x04}, 24, false, {}},
        // Five bytes cannot make 4 GiB: refused before anything is allocated.
        {"size beyond what the codes can make", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, false, {}},
        {"one byte over the codes' reach", {129, 0, 0, 0, 0x7F}, 0, false, {}},
        {"short size field", {5, 0, 0}, 0, false, {}},
    };
    for (const auto& c : cases) {
        // Goes in as the packed size and comes back as the unpacked one.
        uint32_t length = uint32_t(c.packed.size());
        uint8_t* raw = UnpackPatch(c.packed.data(), &length, c.skipped);
        // An empty result is still a success and needs a non-null pointer: size 24 with 24 skipped
        // unpacks to nothing.
        ASSERT_EQ(c.ok, raw != nullptr) << c.name;
        if (raw) {
            EXPECT_EQ(c.expected, Bytes(raw, raw + length)) << c.name;
            // The caller owns the unpacked buffer and hands it back to the engine's allocator,
            // even when its length is 0.
            Kestrave::Memory::Free(raw, 0, __FILE__, __LINE__, "test");
        }
    }
}

} // namespace
