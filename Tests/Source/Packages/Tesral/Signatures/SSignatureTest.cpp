// The signature token: the held-back window under any split of the input, and sign and verify
// with test keys, the signature checked against Crypto++'s modular power.
#include <gtest/gtest.h>

#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/Signatures/SSignature.h"
#include "Support/AssertRecorder.h"
#include "Support/MemberFixtures.h"
#include "Support/TestSigningKeys.h"

using namespace System_SSignature;
using Kestrave::Util::SHA1;

namespace {

// The token's window and the digest of what left it.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> Finish(SSignature* token)
{
    // Both results must be taken before the token is freed, and a caller must not use its pointer
    // afterwards. Only the first `held` bytes of the window count.
    std::vector<uint8_t> window(token->window.begin(), token->window.begin() + token->held);
    std::vector<uint8_t> digest(SHA1::SIZE);
    SHA1::Final(&token->sha, digest.data());
    SSignatureFree(token);
    return {window, digest};
}

} // namespace

// Whatever the sizes of the updates, the token must end in one state: the last 68 bytes (64 of key
// length and 4 of tag) in the window, everything before them in the digest.
TEST(SSignature, AnySplitOfTheInputHoldsBackTheLastWindowOfBytes)
{
    const uint32_t keyLength = 64;
    const uint32_t window = keyLength + 4;
    // The sizes cover no input, a part-filled window, one exactly full at 68, the first byte
    // pushed out at 69, and many windows' worth.
    for (size_t size : {size_t(0), size_t(10), size_t(window), size_t(window + 1), size_t(1000)}) {
        std::vector<uint8_t> data = TesralTest::NoiseBytes(size, uint32_t(size));
        SSignature* whole = SSignatureCreate(keyLength, 4);
        SSignatureUpdate(whole, data.data(), uint32_t(size));
        auto expected = Finish(whole);

        // For 1000 bytes 68 are kept and 932 hashed; for 10 all are kept and the expected digest
        // is that of empty input.
        size_t kept = std::min<size_t>(size, window);
        std::vector<uint8_t> digest(SHA1::SIZE);
        SHA1::Compute(digest.data(), data.data(), int32_t(size - kept));
        EXPECT_EQ(expected.first, std::vector<uint8_t>(data.end() - kept, data.end())) << size;
        EXPECT_EQ(expected.second, digest) << size;

        // A byte at a time, and in uneven pieces around the window's size.
        for (size_t piece : {size_t(1), size_t(7), size_t(window - 1), size_t(window + 3)}) {
            SSignature* split = SSignatureCreate(keyLength, 4);
            // Size 0 runs no update at all, so an untouched token must equal one that was updated
            // with zero bytes.
            for (size_t at = 0; at < size; at += piece)
                SSignatureUpdate(split, data.data() + at, uint32_t(std::min(piece, size - at)));
            EXPECT_EQ(Finish(split), expected) << size << " in pieces of " << piece;
        }
    }
}

TEST(SSignature, SignedBlockVerifiesAndMatchesTheReferencePower)
{
    const TesralTest::TestKeyPair& key = TesralTest::TestKey(1024);
    const uint32_t keyLength = uint32_t(key.modulus.size());
    std::vector<uint8_t> data = TesralTest::NoiseBytes(5000, 7);
    std::vector<uint8_t> block = TesralTest::SignatureBlock(data.data(), data.size(), "", key);
    // This stops the test on failure, because the iterators below step over the four tag bytes and
    // need the block to have them.
    ASSERT_EQ(block.size(), keyLength + 4);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "NGIS");

    // The signature is the signed value to the private exponent, by Crypto++'s arithmetic.
    uint8_t digest[SHA1::SIZE];
    SHA1::Compute(digest, data.data(), int32_t(data.size()));
    std::vector<uint8_t> value = SSignatureSignedValue(digest, keyLength);
    // A SHA-1 digest has 20 bytes, so index 20 is the first position after its length.
    EXPECT_EQ(value[20], Kestrave::Tesral::Format::kSignatureFill);
    EXPECT_EQ(value.back(), Kestrave::Tesral::Format::kSignatureEnd);
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 4, block.end()),
              TesralTest::ReferencePowMod(value, key.privateExponent, key.modulus));

    std::vector<uint8_t> signedData = data;
    // The block goes right behind the data, so the verifier's last keyLength + 4 bytes are the tag
    // and signature, and the 5000 data bytes are what gets hashed.
    signedData.insert(signedData.end(), block.begin(), block.end());
    // The modulus is a parameter so that the last check can swap it while the public exponent
    // stays the same.
    auto verify = [&](const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& modulus) {
        return SSignatureVerifyBuffer(bytes.data(), uint32_t(bytes.size()), modulus.data(),
                                      uint32_t(modulus.size()), key.publicExponent.data(),
                                      uint32_t(key.publicExponent.size()));
    };
    EXPECT_TRUE(verify(signedData, key.modulus));

    struct Case
    {
        const char* name;
        // The signature fills the last keyLength bytes, so offset 10 lies inside it, keyLength + 4
        // is the first tag byte, and 100 more reaches data index 4900.
        size_t offset; // from the end of the signed data
    } flips[] = {
        {"data byte", 4 + keyLength + 100}, {"tag byte", 4 + keyLength}, {"signature byte", 10}};
    for (const Case& c : flips) {
        // Each case starts from a fresh copy, so exactly one bit differs from the input that
        // verified.
        std::vector<uint8_t> bad = signedData;
        bad[bad.size() - c.offset] ^= 0x20;
        EXPECT_FALSE(verify(bad, key.modulus)) << c.name;
    }
    // Without its first byte the block is keyLength + 3 bytes long, one short of a full window.
    std::vector<uint8_t> shortInput(block.begin() + 1, block.end());
    EXPECT_FALSE(verify(shortInput, key.modulus)) << "window not full";
    EXPECT_FALSE(verify(signedData, TesralTest::TestKey(1024 + 64).modulus)) << "other key";
}

TEST(SSignature, SigningWithAMismatchedPairIsAnAssertion)
{
    const TesralTest::TestKeyPair& key = TesralTest::TestKey(1024);
    uint8_t digest[SHA1::SIZE] = {1, 2, 3};
    std::vector<uint8_t> block(key.modulus.size() + 4);
    // The recorder has to exist before the signing call to see the assertion raised in it.
    TestSupport::AssertRecorder recorder;
    // Exponent 3 stands in for the key's own public exponent, so the pair no longer matches and
    // signing must report failure.
    const uint8_t wrong[] = {3};
    EXPECT_FALSE(SSignatureSign(digest, key.modulus.data(), uint32_t(key.modulus.size()),
                                key.privateExponent.data(), uint32_t(key.privateExponent.size()),
                                wrong, 1, block.data()));
    EXPECT_TRUE(recorder.Saw("!\"catastrophic signing failure!\""));
}
