// Digests, hashes, checksums and the stream cipher against their published vectors, plus the
// null, split and alignment rules that callers rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Packages/Util/Checksum.h"
#include "Packages/Util/FNV.h"
#include "Packages/Util/Hex.h"
#include "Packages/Util/Lookup.h"
#include "Packages/Util/MD5.h"
#include "Packages/Util/RC4.h"
#include "Packages/Util/SHA1.h"
#include "Packages/Util/SHA1Paths.h"

namespace {

using namespace Kestrave::Util;

// High nibble first, lower case: the bytes 0x0A 0xF3 give "0af3". The published digests in these
// tests are written the same way, so strings can be compared directly and a mismatch prints
// readably.
std::string Hex(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t n = 0; n < count; ++n) {
        out += digits[bytes[n] >> 4];
        out += digits[bytes[n] & 15];
    }
    return out;
}

// Passes the length explicitly, so this goes through the pointer-and-length overload. The C string
// and std::string overloads are exercised separately in the vector test below.
std::string MD5Hex(const std::string& text)
{
    uint8_t digest[MD5::SIZE];
    MD5::Compute(digest, text.data(), static_cast<int32_t>(text.size()));
    return Hex(digest, sizeof digest);
}

std::string SHA1Hex(const std::string& text)
{
    uint8_t digest[SHA1::SIZE];
    SHA1::Compute(digest, text.data(), static_cast<int32_t>(text.size()));
    return Hex(digest, sizeof digest);
}

// The standard fixes the sequence of mt19937 for a given seed, so one seed gives the same bytes on
// every run and a failure can be repeated. The cast keeps the low eight bits of each draw.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

TEST(Hash, MD5PublishedVectors)
{
    const struct
    {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Each vector goes through four entry points: pointer with length, C string, std::string, and
    // the form that returns the digest by value. All four must give the same sixteen bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(MD5Hex(c.text), c.digest) << c.text;

        uint8_t digest[MD5::SIZE];
        MD5::Compute(digest, c.text);
        EXPECT_EQ(Hex(digest, sizeof digest), c.digest);
        MD5::Compute(digest, std::string(c.text));
        EXPECT_EQ(Hex(digest, sizeof digest), c.digest);
        MD5Digest value = MD5::Digest(c.text);
        EXPECT_EQ(Hex(value.bytes, sizeof value.bytes), c.digest);
    }
}

// The SHA-1 cases run once on each block transform that this processor can run; the others are
// skipped.
using Kestrave::Util::System_Hash::SHA1Path;

// The chosen transform is state shared by the whole process, not by one fixture object. SetUp
// therefore forces the path under test, and TearDown hands the choice back to the automatic
// selection, so that a later test doesn't inherit a forced path.
class HashOnEverySHA1Path : public testing::TestWithParam<SHA1Path>
{
protected:
    void SetUp() override
    {
        // UseSHA1Path returns false when the path can't run here. A skip raised in SetUp keeps the
        // test body from running, while TearDown still runs.
        if (!System_Hash::UseSHA1Path(GetParam()))
            GTEST_SKIP() << "this processor cannot run the transform";
    }
    // Also runs after a skipped or failed body, so the automatic choice comes back in those cases
    // too.
    void TearDown() override { System_Hash::ChooseSHA1Path(); }
};

// The lambda turns the enum value into the suffix of the test name, so a failure names the
// transform rather than a number. GoogleTest needs these suffixes to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Paths, HashOnEverySHA1Path,
                         testing::Values(SHA1Path::Portable, SHA1Path::Ssse3, SHA1Path::Avx2,
                                         SHA1Path::Avx512, SHA1Path::Extensions),
                         [](const testing::TestParamInfo<SHA1Path>& info) {
                             switch (info.param) {
                             case SHA1Path::Portable:
                                 return "Portable";
                             case SHA1Path::Ssse3:
                                 return "Ssse3";
                             case SHA1Path::Avx2:
                                 return "Avx2";
                             case SHA1Path::Avx512:
                                 return "Avx512";
                             case SHA1Path::Extensions:
                                 return "Extensions";
                             }
                             // Reached only by a value outside the five cases; it gives the lambda
                             // a result on every way out.
                             return "Unknown";
                         });

TEST_P(HashOnEverySHA1Path, SHA1PublishedVectors)
{
    EXPECT_EQ(SHA1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(SHA1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

    // A million 'a', fed in uneven pieces.
    SHA1 context;
    SHA1::Init(&context);
    // 997 is 15 blocks of 64 bytes plus 37, so the part block held between calls changes in size
    // from one Update to the next. A million bytes take 1003 full pieces and a last one of 9.
    std::string piece(997, 'a');
    uint32_t left = 1000000;
    while (left > 0) {
        // The last piece is cut to what is left. Without the limit the unsigned counter would wrap
        // below zero and the loop would run on.
        uint32_t n = left < piece.size() ? left : static_cast<uint32_t>(piece.size());
        SHA1::Update(&context, piece.data(), n);
        left -= n;
    }
    uint8_t digest[SHA1::SIZE];
    SHA1::Final(&context, digest);
    EXPECT_EQ(Hex(digest, sizeof digest), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

    // The digest buffer still holds the previous result, so this also shows that the C string
    // overload overwrites it completely.
    SHA1::Compute(digest, "abc");
    EXPECT_EQ(Hex(digest, sizeof digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Lengths around the 55/56/64-byte padding boundaries against a one-call digest of the same bytes
// split at random points.
TEST_P(HashOnEverySHA1Path, RandomSplitsEqualOneCall)
{
    std::mt19937 random(1234);
    std::vector<uint8_t> data = RandomBytes(5000, 99);
    // Padding adds one marker byte and an 8-byte length. With 55 bytes that just fills one 64-byte
    // block (55 + 1 + 8); with 56 it spills into a second. 119 and 120 are the same boundary one
    // block later.
    for (size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 5000u}) {
        uint8_t md5One[MD5::SIZE], sha1One[SHA1::SIZE];
        MD5::Compute(md5One, data.data(), static_cast<int32_t>(length));
        SHA1::Compute(sha1One, data.data(), static_cast<int32_t>(length));

        for (int round = 0; round < 20; ++round) {
            MD5 md5;
            SHA1 sha1;
            // Init must come before the first Update, and Final ends the digest, so each round
            // starts again with fresh contexts.
            MD5::Init(&md5);
            SHA1::Init(&sha1);
            size_t offset = 0;
            while (offset < length) {
                // Pieces are 0 to 149 bytes, cut to what remains. A piece of 0 moves nothing and
                // the loop draws again, so empty updates are covered too; pieces over 128 span
                // more than two blocks. For length 0 the loop is skipped and Final follows Init
                // directly.
                size_t n = std::min<size_t>(length - offset, random() % 150);
                MD5::Update(&md5, data.data() + offset, static_cast<uint32_t>(n));
                SHA1::Update(&sha1, data.data() + offset, static_cast<uint32_t>(n));
                offset += n;
            }
            uint8_t md5Split[MD5::SIZE], sha1Split[SHA1::SIZE];
            MD5::Final(&md5, md5Split);
            SHA1::Final(&sha1, sha1Split);
            // The path choice concerns SHA-1 alone; MD5 shares the loop because the same splits
            // test its buffering.
            ASSERT_EQ(Hex(md5Split, 16), Hex(md5One, 16)) << "length " << length;
            ASSERT_EQ(Hex(sha1Split, 20), Hex(sha1One, 20)) << "length " << length;
        }
    }
}

TEST_P(HashOnEverySHA1Path, NullAndEmptyInputsHashAsEmpty)
{
    const std::string emptyMD5 = "d41d8cd98f00b204e9800998ecf8427e";
    const std::string emptySHA1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    // Sized for the longer SHA-1 digest and shared with MD5, which fills the first 16 bytes; hence
    // the explicit 16 and 20 in the comparisons.
    uint8_t digest[SHA1::SIZE];

    // The cast makes the argument a C string pointer, which selects that overload.
    MD5::Compute(digest, static_cast<const char*>(nullptr));
    EXPECT_EQ(Hex(digest, 16), emptyMD5);
    // A negative length counts as no input although the pointer is valid, and on the next call a
    // null pointer counts as no input although the length is positive.
    MD5::Compute(digest, "abc", -5);
    EXPECT_EQ(Hex(digest, 16), emptyMD5);
    MD5::Compute(digest, nullptr, 10);
    EXPECT_EQ(Hex(digest, 16), emptyMD5);

    MD5 md5;
    MD5::Init(&md5);
    // None of these three updates may change the context: a zero count, a null string, and a null
    // pointer with a count of 3. The result must equal Init followed directly by Final.
    MD5::Update(&md5, "abc", 0);
    MD5::UpdateString(&md5, nullptr);
    MD5::Update(&md5, nullptr, 3);
    MD5::Final(&md5, digest);
    EXPECT_EQ(Hex(digest, 16), emptyMD5);

    SHA1::Compute(digest, static_cast<const char*>(nullptr));
    EXPECT_EQ(Hex(digest, 20), emptySHA1);
    SHA1::Compute(digest, "abc", -1);
    EXPECT_EQ(Hex(digest, 20), emptySHA1);

    // With no bytes to mix in, an FNV hash is its starting value, so the offset basis itself is
    // expected.
    EXPECT_EQ(FNV1a64NoCase(static_cast<const char*>(nullptr)), kFNV64OffsetBasis);
    EXPECT_EQ(FNV1a_64(static_cast<const char*>(nullptr)), kFNV64OffsetBasis);
    // The cast to const void* selects the pointer-and-length form. As a C string, "a" with a
    // second number would match the form that takes a seed, as used in the FNV vectors below.
    EXPECT_EQ(FNV1a_32(static_cast<const void*>("a"), -4), kFNV32OffsetBasis);
    // Null hashes like the empty string under the same seed; the seed still counts, so the result
    // isn't a fixed constant.
    EXPECT_EQ(Lookup2(static_cast<const char*>(nullptr), 7), Lookup2("", 7));
    EXPECT_EQ(HashLittle(nullptr, 10, 3), HashLittle("", 0, 3));

    // The checksums return the running value they were given when there is nothing to read, so a
    // chain of calls passes through an empty piece unchanged.
    EXPECT_EQ(Adler32(nullptr, 10, 0x1234), 0x1234u);
    EXPECT_EQ(CRC32("abc", -1, 0x5678), 0x5678u);
}

// Long inputs at every offset from a word boundary, each in a heap block that ends where the
// input ends, give the portable transform's digest: whole blocks are read straight from the
// caller's bytes, many in one call.
TEST_P(HashOnEverySHA1Path, LongUnalignedInputsGiveThePortableDigest)
{
    const std::vector<uint8_t> source = RandomBytes(20000, 5);
    // In 64-byte blocks: exactly one, three and 8 bytes, exactly ten, 64 and one byte, and 312 and
    // 32 bytes. This covers whole-block inputs as well as those that leave a tail.
    for (size_t length : {64u, 200u, 640u, 4097u, 20000u}) {
        for (size_t offset = 0; offset < 4; ++offset) {
            // The vector is exactly offset + length long, so the input's last byte is also the
            // last byte of the allocation.
            std::vector<uint8_t> block(offset + length);
            std::memcpy(block.data() + offset, source.data(), length);

            uint8_t digest[SHA1::SIZE], expected[SHA1::SIZE];
            SHA1::Compute(digest, block.data() + offset, static_cast<int32_t>(length));
            // The reference digest comes from the portable transform on the source copy, which
            // isn't shifted by the offset.
            System_Hash::UseSHA1Path(SHA1Path::Portable);
            SHA1::Compute(expected, source.data(), static_cast<int32_t>(length));
            // Switches back before the next pass. Without this, each pass after the first would
            // compare the portable transform with itself.
            System_Hash::UseSHA1Path(GetParam());
            ASSERT_EQ(Hex(digest, 20), Hex(expected, 20)) << length << " at " << offset;
        }
    }
}

// Without a test's choice the fastest transform that the processor reports is used.
TEST(Hash, SHA1TakesTheFastestAvailableTransform)
{
    // Runs the automatic selection again, so the result doesn't depend on which tests ran before.
    System_Hash::ChooseSHA1Path();
    // The chain below spells out the order of preference: Extensions, Avx512, Avx2, Ssse3, and
    // portable when none of them is available. The first available entry wins, so a new transform
    // must be placed here by its rank.
    System_Hash::SHA1Blocks expected = &System_Hash::SHA1PortableBlocks;
    if (System_Hash::SHA1PathAvailable(SHA1Path::Extensions))
        expected = &System_Hash::SHA1ExtensionBlocks;
    else if (System_Hash::SHA1PathAvailable(SHA1Path::Avx512))
        expected = &System_Hash::SHA1Avx512Blocks;
    else if (System_Hash::SHA1PathAvailable(SHA1Path::Avx2))
        expected = &System_Hash::SHA1Avx2Blocks;
    else if (System_Hash::SHA1PathAvailable(SHA1Path::Ssse3))
        expected = &System_Hash::SHA1Ssse3Blocks;
    EXPECT_EQ(System_Hash::CurrentSHA1Blocks(), expected);
}

TEST(Hash, MD5ToStringWritesUpperCaseOrNothing)
{
    uint8_t digest[MD5::SIZE];
    MD5::Compute(digest, "abc");

    // 32 hex digits and the terminator: 33 is the smallest size that is accepted.
    char text[33];
    ASSERT_TRUE(MD5ToString(digest, text, sizeof text));
    EXPECT_STREQ(text, "900150983CD24FB0D6963F7D28E17F72");

    // One byte short: the digits would fit but not the terminator. The call must refuse and leave
    // every '#' in place rather than write a cut-off string.
    char small[32];
    std::memset(small, '#', sizeof small);
    EXPECT_FALSE(MD5ToString(digest, small, sizeof small));
    for (char c : small)
        ASSERT_EQ(c, '#');
    EXPECT_FALSE(MD5ToString(digest, nullptr, 33));
}

TEST(Hash, MD5FromStringReadsEitherCaseAndCountsBadDigitsAsZero)
{
    uint8_t expected[MD5::SIZE];
    MD5::Compute(expected, "abc");

    uint8_t upper[MD5::SIZE], lower[MD5::SIZE];
    // The function returns the destination pointer it was given, so a call can be used inside an
    // expression.
    EXPECT_EQ(MD5FromString(upper, "900150983CD24FB0D6963F7D28E17F72"), upper);
    MD5FromString(lower, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(0, std::memcmp(upper, expected, 16));
    EXPECT_EQ(0, std::memcmp(lower, expected, 16));

    // A pair of non-digits gives 0; one bad digit zeroes its own nibble only.
    uint8_t digest[MD5::SIZE];
    // "zz" gives 0x00 and the following "01" still gives 0x01, so a bad pair doesn't shift the
    // later ones. In the last pair "G2" the G counts 0 and the 2 stays, giving 0x02.
    MD5FromString(digest, "zz0150983cd24fb0d6963f7d28e17fG2");
    EXPECT_EQ(digest[0], 0x00);
    EXPECT_EQ(digest[1], 0x01);
    EXPECT_EQ(digest[15], 0x02);

    // Reading stops at the terminator; missing digits count 0.
    std::memset(digest, 0xAA, sizeof digest);
    // "12" and "34" are whole pairs, and "F" is a high nibble without its partner, giving 0xF0.
    // The 0xAA fill shows that the remaining 13 bytes are written as 0 and not left alone.
    MD5FromString(digest, "1234F");
    const uint8_t shortText[16] = {0x12, 0x34, 0xF0};
    EXPECT_EQ(0, std::memcmp(digest, shortText, 16));

    std::memset(digest, 0xAA, sizeof digest);
    // Null text differs from short text: nothing is written at all, yet the destination pointer is
    // still returned.
    EXPECT_EQ(MD5FromString(digest, nullptr), digest);
    for (uint8_t b : digest)
        ASSERT_EQ(b, 0xAA);
}

TEST(Hash, HexDigits)
{
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('g'), 0);
    EXPECT_EQ(HexDigitValue(-1), 0);
    // The low byte of 0x146 is 0x46, the letter F. The result 0 shows that the argument is checked
    // at its full width and not cut to a character first.
    EXPECT_EQ(HexDigitValue(0x146), 0);
    EXPECT_EQ(HexDigitChar(10), 'A');
    // Just the low four bits count: 0x1F & 15 is 15, which gives 'F'.
    EXPECT_EQ(HexDigitChar(0x1F), 'F');
}

TEST(Hash, Lookup3PublishedVectors)
{
    // pc and pb are the two seeds passed in; c and b are the two results expected back in the same
    // variables.
    const struct
    {
        const char* text;
        uint32_t pc, pb;
        uint32_t c, b;
    } cases[] = {
        {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
        {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
        {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
        {"Four score and seven years ago", 0, 0, 0x17770551, 0xce7226e6},
        {"Four score and seven years ago", 0, 1, 0xe3607cae, 0xbd371de4},
        {"Four score and seven years ago", 1, 0, 0xcd628161, 0x6cbea4b3},
    };
    for (const auto& t : cases) {
        // Copies, because HashLittle2 takes its seeds through these pointers and writes its
        // results over them.
        uint32_t pc = t.pc, pb = t.pb;
        HashLittle2(t.text, std::strlen(t.text), &pc, &pb);
        EXPECT_EQ(pc, t.c) << t.text << " " << t.pc << " " << t.pb;
        EXPECT_EQ(pb, t.b) << t.text << " " << t.pc << " " << t.pb;
        // HashLittle has a single seed, which corresponds to pc, so it can match the first result
        // only in the rows where the second seed is 0.
        if (t.pb == 0) {
            EXPECT_EQ(HashLittle(t.text, std::strlen(t.text), t.pc), t.c);
        }
    }
}

// The word hashes equal the byte hashes of the same words in the matching byte order.
TEST(Hash, Lookup3WordAndByteFormsAgree)
{
    std::vector<uint8_t> bytes = RandomBytes(4 * 40, 7);
    for (size_t count = 0; count <= 40; ++count) {
        std::vector<uint32_t> little(count), big(count);
        for (size_t n = 0; n < count; ++n) {
            const uint8_t* p = bytes.data() + 4 * n;
            // The bytes 01 02 03 04 become 0x04030201 here and 0x01020304 in the big form. The
            // conversion to uint32_t comes before the shift because a promoted byte shifted left
            // by 24 could run into the sign bit of int.
            little[n] =
                uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            big[n] =
                uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
        }
        ASSERT_EQ(HashWord(little.data(), count, 13), HashLittle(bytes.data(), 4 * count, 13));
        ASSERT_EQ(HashWord(big.data(), count, 13), HashBig(bytes.data(), 4 * count, 13));

        // The two seeds differ, so a form that mixed up its two values would show.
        uint32_t wc = 5, wb = 9, lc = 5, lb = 9;
        HashWord2(little.data(), count, &wc, &wb);
        HashLittle2(bytes.data(), 4 * count, &lc, &lb);
        ASSERT_EQ(wc, lc);
        ASSERT_EQ(wb, lb);
    }
}

// Every length from 0 to 40 at offsets 0 to 3, each copy in a heap block that ends exactly where
// the key ends, so that a read past the end stops the sanitizer.
TEST(Hash, SameBytesAtEveryOffsetHashAlike)
{
    std::vector<uint8_t> source = RandomBytes(40, 3);
    for (size_t length = 0; length <= 40; ++length) {
        uint32_t little0 = 0, big0 = 0, lookup20 = 0, pc0 = 0, pb0 = 0;
        for (size_t offset = 0; offset < 4; ++offset) {
            std::vector<uint8_t> block(offset + length);
            // With length and offset both 0 the vector is empty and data() may be null, which
            // memcpy must not be given even for a count of 0.
            if (length > 0)
                std::memcpy(block.data() + offset, source.data(), length);
            const uint8_t* key = block.data() + offset;

            uint32_t little = HashLittle(key, length, 17);
            uint32_t big = HashBig(key, length, 17);
            uint32_t lookup2 = Lookup2(key, static_cast<uint32_t>(length), 17);
            uint32_t pc = 1, pb = 2;
            HashLittle2(key, length, &pc, &pb);
            // The first offset supplies the reference values; the other three are compared with
            // them. Offset 0 must therefore stay first in the loop.
            if (offset == 0) {
                little0 = little, big0 = big, lookup20 = lookup2, pc0 = pc, pb0 = pb;
                continue;
            }
            ASSERT_EQ(little, little0) << length << " at " << offset;
            ASSERT_EQ(big, big0) << length << " at " << offset;
            ASSERT_EQ(lookup2, lookup20) << length << " at " << offset;
            ASSERT_EQ(pc, pc0) << length << " at " << offset;
            ASSERT_EQ(pb, pb0) << length << " at " << offset;
        }
    }
}

// Every tail length feeds its bytes: changing any one byte changes each hash.
TEST(Hash, EveryByteOfTheTailCounts)
{
    // The mixing works on 12-byte blocks, so 1 to 25 bytes cover every tail length, with up to two
    // blocks before it. The length is also the seed, so the keys differ from one another.
    for (size_t length = 1; length <= 25; ++length) {
        std::vector<uint8_t> key = RandomBytes(length, uint32_t(length));
        uint32_t little = HashLittle(key.data(), length, 0);
        uint32_t big = HashBig(key.data(), length, 0);
        uint32_t lookup2 = Lookup2(key.data(), uint32_t(length), 0);
        for (size_t n = 0; n < length; ++n) {
            // Flips one bit of one byte. The same XOR after the comparisons restores it, so every
            // altered key differs from the original in a single byte.
            key[n] ^= 0x40;
            EXPECT_NE(HashLittle(key.data(), length, 0), little) << length << " byte " << n;
            EXPECT_NE(HashBig(key.data(), length, 0), big) << length << " byte " << n;
            EXPECT_NE(Lookup2(key.data(), uint32_t(length), 0), lookup2) << length << " " << n;
            key[n] ^= 0x40;
        }
    }
}

TEST(Hash, Lookup2CaseRules)
{
    // Lookup2NoCase folds to lower case, so its result equals the plain hash of the lower-case
    // text. Digits, spaces and punctuation pass through unchanged, as the next case shows.
    EXPECT_EQ(Lookup2NoCase("ABC", 3, 0), Lookup2("abc", 3, 0));
    EXPECT_EQ(Lookup2NoCase("Hello, World! 0123456789", 24, 5),
              Lookup2("hello, world! 0123456789", 5));
    EXPECT_NE(Lookup2("ABC", 3, 0), Lookup2("abc", 3, 0));
    EXPECT_NE(Lookup2("abc", 0), Lookup2("abc", 1));
}

TEST(Hash, FNVVectorsAndCaseRules)
{
    const uint8_t a[] = {'a'};
    // The forms without a seed start from the offset basis, so for the same byte they must agree
    // with the forms that are given it explicitly.
    EXPECT_EQ(FNV1a_32(a, 1), 0xe40c292cu);
    EXPECT_EQ(FNV1a_32("a", kFNV32OffsetBasis), 0xe40c292cu);
    EXPECT_EQ(FNV1a_32(a, 1, kFNV32OffsetBasis), 0xe40c292cu);
    EXPECT_EQ(FNV1_32(a, 1, kFNV32OffsetBasis), 0x050c5d7eu);
    EXPECT_EQ(FNV1_32("a", kFNV32OffsetBasis), 0x050c5d7eu);
    EXPECT_EQ(FNV1a_64(a, 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(FNV1a_64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(FNV1a_64("a", kFNV64OffsetBasis), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(FNV1a_64(a, 1, kFNV64OffsetBasis), 0xaf63dc4c8601ec8cull);

    EXPECT_EQ(FNV1a64NoCase("abc"), FNV1a64NoCase("ABC"));
    // FNV folds to upper case, the opposite of Lookup2NoCase above. A stored hash can be matched
    // by a plain hash only if the text is first brought to the right case.
    EXPECT_EQ(FNV1a64NoCase("abc"), FNV1a_64("ABC"));
    // The underscore (0x5F) lies between 'Z' and 'a' and must not be folded; the digit and the
    // hyphen stay as they are too.
    EXPECT_EQ(FNV1a64NoCase("a-Z_9", 5), FNV1a_64("A-Z_9"));
    const uint8_t lower[] = {'x', 'y', 'z'}, upper[] = {'X', 'Y', 'Z'};
    EXPECT_EQ(FNV1a32NoCase(lower, 3), FNV1a_32(upper, 3));

    // FNV-1 and FNV-1a with one seed differ on every one-byte input but the zero byte, for which
    // multiplying before or after the XOR is the same.
    const uint8_t zero = 0;
    EXPECT_EQ(FNV1_32(&zero, 1, 12345), FNV1a_32(&zero, 1, 12345));
    for (int c = 1; c < 256; ++c) {
        const uint8_t byte = static_cast<uint8_t>(c);
        ASSERT_NE(FNV1_32(&byte, 1, 12345), FNV1a_32(&byte, 1, 12345)) << c;
    }
}

TEST(Hash, ZlibChecksums)
{
    // The starting values differ: a fresh CRC-32 begins at 0 and a fresh Adler-32 at 1.
    EXPECT_EQ(CRC32("123456789", 9, 0), 0xcbf43926u);
    EXPECT_EQ(Adler32("Wikipedia", 9, 1), 0x11e60398u);

    // Running values and the combination of two pieces.
    uint32_t crc = CRC32("12345", 5, 0);
    EXPECT_EQ(CRC32("6789", 4, crc), 0xcbf43926u);
    uint32_t first = Adler32("Wiki", 4, 1);
    uint32_t second = Adler32("pedia", 5, 1);
    EXPECT_EQ(Adler32("pedia", 5, first), 0x11e60398u);
    // The second sum was started at 1 on its own, and the 5 is the length of that second piece. In
    // the low halves "Wiki" gives 405 and "pedia" 516; both include the starting 1, so the whole
    // has 405 + 516 - 1 = 920, or 0x0398.
    EXPECT_EQ(Adler32Combine(first, second, 5), 0x11e60398u);
}

// Crypt works in place, so the text is copied into a buffer first. Key and text are measured with
// strlen and go in without their terminators.
std::string RC4Hex(const char* key, const char* text)
{
    RC4 state;
    RC4::Init(&state, reinterpret_cast<const uint8_t*>(key), uint32_t(std::strlen(key)));
    std::vector<uint8_t> buffer(text, text + std::strlen(text));
    RC4::Crypt(&state, buffer.data(), int32_t(buffer.size()));
    return Hex(buffer.data(), buffer.size());
}

TEST(Hash, RC4Vectors)
{
    EXPECT_EQ(RC4Hex("Key", "Plaintext"), "bbf316e8d940af0ad3");
    EXPECT_EQ(RC4Hex("Wiki", "pedia"), "1021bf0420");
    EXPECT_EQ(RC4Hex("Secret", "Attack at dawn"), "4543cb48deea40ac797757fb1333");
}

TEST(Hash, RC4StateCarriesOverAndRoundTrips)
{
    const uint8_t key[] = {1, 2, 3, 4, 5};
    std::vector<uint8_t> original = RandomBytes(300, 11);

    RC4 initial;
    RC4::Init(&initial, key, sizeof key);

    // Two calls continue one key stream.
    RC4 whole = initial, split = initial;
    std::vector<uint8_t> one = original, two = original;
    RC4::Crypt(&whole, one.data(), int32_t(one.size()));
    RC4::Crypt(&split, two.data(), 100);
    // Must go on at byte 100 of the key stream. If the state didn't carry over, these 200 bytes
    // would be encrypted with the stream's start and differ from the single call.
    RC4::Crypt(&split, two.data() + 100, 200);
    EXPECT_EQ(one, two);
    EXPECT_NE(one, original);

    // The same operation from the same initial state restores the buffer.
    RC4 again = initial;
    RC4::Crypt(&again, one.data(), int32_t(one.size()));
    EXPECT_EQ(one, original);

    // A negative count must leave the buffer as it was.
    RC4::Crypt(&again, one.data(), -1);
    EXPECT_EQ(one, original);
}

TEST(Hash, RC4EmptyKeyLeavesIdentity)
{
    RC4 state;
    // Filled with a pattern first, so the checks show that Init itself writes the whole table and
    // both indices.
    std::memset(&state, 0x5A, sizeof state);
    // The key schedule repeats the key over 256 steps, which has no meaning for a key of no bytes.
    // The table then stays in its starting order, S[n] = n, with both indices at 0.
    RC4::Init(&state, reinterpret_cast<const uint8_t*>("x"), 0);
    for (int n = 0; n < 256; ++n)
        ASSERT_EQ(state.S[n], n);
    EXPECT_EQ(state.i, 0);
    EXPECT_EQ(state.j, 0);
    RC4::Init(&state, nullptr, 5);
    for (int n = 0; n < 256; ++n)
        ASSERT_EQ(state.S[n], n);
}

} // namespace
