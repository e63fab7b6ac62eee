// The table cipher and the member key: round trips, the plain remainder, the key rules and the
// pinned format constants (a changed value would make every stored archive unreadable).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "Packages/Tesral/Format/Cipher.h"
#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/Format/NameHash.h"
#include "Packages/Util/SHA1.h"

namespace {

using namespace Kestrave::Tesral;

// The same seed gives the same bytes on every platform, since the standard fixes the output of
// mt19937. A failing length can therefore be repeated.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes)
        b = uint8_t(random());
    return bytes;
}

TEST(TableCipher, RoundTripsEveryLengthAndKeepsTheRemainderPlain)
{
    const uint32_t keys[] = {0, 1, 0xFFFFFFFFu, Format::kHashTableKey, Format::kBlockTableKey};
    for (uint32_t key : keys) {
        // Lengths up to 70 cover every remainder of a division by 4, from no whole word up to 17
        // words and 2 bytes.
        for (size_t length = 0; length <= 70; ++length) {
            SCOPED_TRACE(testing::Message() << "key " << key << " length " << length);
            // One spare byte keeps the data pointer valid for a length of 0.
            const auto plain = RandomBytes(length + 1, uint32_t(length) * 31 + key);
            // One byte of slack on each side catches a write outside the buffer.
            std::vector<uint8_t> buffer(length + 2, 0xA5);
            // The data starts one byte into the buffer, so the cipher also has to work at an
            // address that is not a multiple of 4.
            std::memcpy(buffer.data() + 1, plain.data(), length);
            EncryptBlock(buffer.data() + 1, uint32_t(length), key);
            // Only whole words are encrypted: a length of 70 gives 70 / 4 * 4 = 68, and the last 2
            // bytes stay as they were.
            const size_t whole = length / 4 * 4;
            // Below 4 bytes nothing is encrypted, and comparing 0 bytes always reports equality,
            // which the check for a difference would take as a failure.
            if (whole > 0) {
                EXPECT_NE(0, std::memcmp(buffer.data() + 1, plain.data(), whole));
            }
            EXPECT_EQ(0,
                      std::memcmp(buffer.data() + 1 + whole, plain.data() + whole, length - whole));
            DecryptBlock(buffer.data() + 1, uint32_t(length), key);
            EXPECT_EQ(0, std::memcmp(buffer.data() + 1, plain.data(), length));
            EXPECT_EQ(0xA5, buffer.front());
            EXPECT_EQ(0xA5, buffer.back());
        }
    }
}

TEST(TableCipher, SevenBytesChangeOnlyTheirFirstFour)
{
    uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    EncryptBlock(bytes, 7, Format::kHashTableKey);
    EXPECT_NE(0, std::memcmp(bytes, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(0, std::memcmp(bytes + 4, "\x05\x06\x07", 3));
}

TEST(TableCipher, ChainsFromWordToWordAndDependsOnTheKey)
{
    // A change in one word changes every later stored word; another key gives other bytes.
    auto a = RandomBytes(32, 7);
    // Both copies are taken before the encryption, so the three buffers start from the same plain
    // bytes.
    auto b = a;
    // Byte 9 lies in word 2 (bytes 8 to 11). Words 0 and 1 must therefore come out equal in both
    // buffers, and words 2 to 7 must differ.
    b[9] ^= 1;
    auto c = a;
    EncryptBlock(a.data(), 32, 1234);
    EncryptBlock(b.data(), 32, 1234);
    EncryptBlock(c.data(), 32, 1235);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 8));
    for (size_t word = 2; word < 8; ++word)
        EXPECT_NE(0, std::memcmp(a.data() + 4 * word, b.data() + 4 * word, 4)) << word;
    // The keys 1234 and 1235 are neighbours, yet already the first stored word has to differ.
    EXPECT_NE(0, std::memcmp(a.data(), c.data(), 4));
}

TEST(TableCipher, FormatConstantsArePinned)
{
    // The four indexes are the first and last entry of the table's first 256 and of the 256 that
    // start at 1024.
    EXPECT_EQ(0x2AFDFFA6u, Format::kCipherTable[0]);
    EXPECT_EQ(0x1A0854B7u, Format::kCipherTable[255]);
    EXPECT_EQ(0x491FE57Cu, Format::kCipherTable[1024]);
    EXPECT_EQ(0xAF2805DFu, Format::kCipherTable[1279]);
    EXPECT_EQ(0x0E0E7349u, Format::kRunningStart);
    EXPECT_EQ(0xFE6E052Cu, Format::kNameHashStart);
    EXPECT_EQ(0x4D4549D1u, Format::kKeyAddend);
    EXPECT_EQ(0x67D2E2C0u, Format::kHashTableKey);
    EXPECT_EQ(0xAC62DB8Fu, Format::kBlockTableKey);

    // The index in this array is the hash type.
    const uint32_t expectedHashes[4] = {0xDC2CDD06u, 0x629222E0u, 0x0763B3FFu, 0x4A41C84Fu};
    for (uint32_t type = 0; type < 4; ++type)
        EXPECT_EQ(expectedHashes[type], HashString("(listfile)", type)) << type;
    EXPECT_EQ(0x3BC43BB0B2F3866Aull, HashFileNameHET("(listfile)"));

    // Three words are encrypted: the four letters, a little-endian 1 and a word of all ones.
    uint8_t words[12] = {'T', 'E', 'S', 'R', 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EncryptBlock(words, sizeof words, Format::kHashTableKey);
    // The exact stored bytes are needed here. A round trip would still pass if encryption and
    // decryption changed in the same way, although older archives could no longer be read.
    const std::vector<uint8_t> expectedWords = {0xFF, 0xA5, 0x3F, 0x46, 0x95, 0xED,
                                                0xE1, 0xCB, 0x86, 0xE3, 0x05, 0xD2};
    EXPECT_EQ(expectedWords, std::vector<uint8_t>(words, words + sizeof words));

    // The signature scheme: the signed block's bytes, the generator and the built-in key.
    EXPECT_EQ(0xBB, Format::kSignatureFill);
    EXPECT_EQ(0x0B, Format::kSignatureEnd);
    EXPECT_EQ(0x5342696753656564ull, Format::kRandomStart);
    EXPECT_EQ(0x5851F42D4C957F2Dull, Format::kRandomMultiplier);
    // The modulus is pinned through its SHA-1 digest, so a change to one byte of it shows without
    // listing the bytes here.
    uint8_t digest[Kestrave::Util::SHA1::SIZE];
    Kestrave::Util::SHA1::Compute(digest, Format::kPublicModulus, Format::kPublicModulusSize);
    char hex[2 * sizeof digest + 1];
    // Each call writes two digits and a terminator, and the next call overwrites that terminator
    // with its first digit. The last one stays and ends the string, which is why the array has one
    // byte more than the digits.
    for (size_t n = 0; n < sizeof digest; ++n)
        std::snprintf(hex + 2 * n, 3, "%02x", digest[n]);
    EXPECT_STREQ("93a26a665242b7cebc2401758a43e898e34aea36", hex);
    EXPECT_GT(Format::kPublicModulus[Format::kPublicModulusSize - 1], Format::kSignatureEnd);
    // Read with the least significant byte first, these bytes are 0x00010001 = 65537, the usual
    // RSA exponent.
    const uint8_t exponent[] = {0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(0, std::memcmp(exponent, Format::kPublicExponent, sizeof exponent));
}

TEST(TableCipher, FileKeyComesFromTheBaseNameAndIsAdjustedOnlyWithItsFlag)
{
    // The plain key is the hash of the name behind the last separator. Folders, either kind of
    // slash and letter case leave it unchanged, and a name that ends in a separator hashes as the
    // empty name.
    const uint32_t base = HashString("file.dat", kHashFileKey);
    const struct
    {
        const char* name;
        uint64_t blockOffset;
        uint32_t fileSize;
        uint32_t flags;
        // The adjustment uses the block offset relative to this position: 0x1400 - 0x400 = 0x1000,
        // so that row expects the same key as the one with 0x1000 and a position of 0.
        uint64_t headerPosition;
        // An adjusted key is (offset + base) ^ file size in 32-bit arithmetic, where the sum may
        // wrap.
        uint32_t expected;
    } cases[] = {
        {"file.dat", 0x1000, 77, 0, 0, base},
        {"dir/sub\\file.dat", 0x1000, 77, 0x00010000, 0, base},
        {"Dir\\FILE.DAT", 0x1000, 77, 0x00010000, 0, base},
        {"dir/file.dat", 0x1000, 77, kFileKeyAdjusted, 0, (0x1000 + base) ^ 77u},
        {"dir/file.dat", 0x1400, 77, kFileKeyAdjusted | 0x10000, 0x400, (0x1000 + base) ^ 77u},
        // Only the low 32 bits of a block offset beyond 4 GiB take part.
        {"file.dat", 0x100000010ull, 5, kFileKeyAdjusted, 0, (0x10 + base) ^ 5u},
        {"dir/", 0, 0, 0, 0, HashString("", kHashFileKey)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected,
                  GetFileKey(c.name, c.blockOffset, c.fileSize, c.flags, c.headerPosition))
            << c.name << " flags " << c.flags;
}

} // namespace
