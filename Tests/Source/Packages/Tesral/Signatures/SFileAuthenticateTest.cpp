// The archive signature checks over archives built and signed at test time: the results 5, 1
// and 0, the one refetch of the signature block after a mismatch (seen by a fake streaming seam),
// the key setting and the refusals.
#include <fstream>

#include "Packages/Tesral/Signatures/SFileAuthenticate.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Support/ArchiveTestBase.h"
#include "Support/TestSigningKeys.h"

using namespace TesralTest;
using Kestrave::Tesral::SFILE_ERROR_NOT_AUTHENTICATED;

namespace {

// One call of the fake seam. Offsets count from the start of the file, not from the archive
// header.
struct Refetch
{
    int64_t offset;
    int64_t length;
};

// These are globals because the seam callback receives no pointer to the test. SetUp clears the
// two vectors so that nothing carries over from one test to the next.
std::vector<Refetch> s_refetches;
// The clean storage that the fake restores the marked range from; empty: nothing is restored.
std::vector<uint8_t> s_clean;
// Set by OpenSigned, so the fake writes into the archive stored last.
std::string s_path;

// Without clean storage it reports success but changes nothing, so the second check reads the same
// bad bytes again.
bool RecordRefetch(Kestrave::File::StreamRecord*, int64_t offset, int64_t length)
{
    s_refetches.push_back({offset, length});
    if (s_clean.empty())
        return true;
    // Opening for both reading and writing keeps the existing contents; output mode alone would
    // truncate the archive.
    std::fstream file(s_path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    // The file offset is also the index into s_clean, so s_clean must hold the whole storage and
    // not just the block.
    file.write(reinterpret_cast<const char*>(s_clean.data() + offset), length);
    return bool(file);
}

class SFileAuthenticate : public ArchiveTest
{
protected:
    void SetUp() override
    {
        ArchiveTest::SetUp();
        s_refetches.clear();
        s_clean.clear();
        // Starting from the current seam and replacing one hook leaves the other hooks as they
        // were.
        System_Tesral::StreamingSeam seam = System_Tesral::GetStreamingSeam();
        seam.markRangeRemote = RecordRefetch;
        System_Tesral::SetStreamingSeam(&seam);
    }
    void TearDown() override
    {
        // The seam and the key setting outlive a single test, so both are put back here. A key
        // left set would change what SFileAuthenticateArchive checks against in the next test.
        System_Tesral::SetStreamingSeam(nullptr);
        SFileSetSignatureKey(nullptr, 0, nullptr, 0);
        ArchiveTest::TearDown();
    }

    // An archive with a few members, its header and end found by opening it, signed over
    // [header, end) and the text with the key; `end` receives the absolute end.
    std::vector<uint8_t> SignedArchive(const TestKeyPair& key, const std::string& text = "",
                                       uint64_t* end = nullptr, uint64_t* headerAt = nullptr)
    {
        TsrFixture fixture;
        fixture.prefix.assign(700, 0x11); // the header does not start the storage
        fixture.Add("a.txt", std::vector<uint8_t>(3000, 0x41));
        fixture.Add("b.bin", std::vector<uint8_t>(123, 0x42));
        std::vector<uint8_t> storage = fixture.Build();
        // The archive is opened once, unsigned, only to learn where its header and end lie; the
        // signature can be made only when both are known.
        HSArchive handle = OpenBytes(storage, 0);
        // A fatal ASSERT cannot be used in a function that returns a value, so this only records
        // the failure.
        EXPECT_NE(handle, INVALID_ARCHIVE_HANDLE);
        const System_SFile::Archive* archive = ArchiveOf(handle);
        // Both offsets are copied out before the close, because the archive record is not to be
        // used after it.
        const uint64_t header = uint64_t(archive->m_headerOffset);
        const uint64_t archiveEnd = uint64_t(archive->m_archiveEnd);
        SFileCloseArchive(handle);
        Forget(handle);
        // Anything beyond the archive's end is cut off so that the signature block starts exactly
        // there, where the check looks for it.
        storage.resize(archiveEnd);
        std::vector<uint8_t> block =
            SignatureBlock(storage.data() + header, archiveEnd - header, text, key);
        storage.insert(storage.end(), block.begin(), block.end());
        if (end)
            *end = archiveEnd;
        if (headerAt)
            *headerAt = header;
        return storage;
    }

    HSArchive OpenSigned(const std::vector<uint8_t>& storage)
    {
        s_path = Store(storage, "signed.tsr");
        return Open(s_path);
    }

    static std::pair<bool, uint32_t> Check(HSArchive handle, const TestKeyPair& key,
                                           const char* text = "")
    {
        // 99 is none of the defined results, so a call that returns without writing the result
        // fails the comparison.
        uint32_t result = 99;
        bool ok = SFileAuthenticateArchiveWithKey(
            handle, &result, key.modulus.data(), uint32_t(key.modulus.size()),
            key.publicExponent.data(), uint32_t(key.publicExponent.size()), text);
        return {ok, result};
    }
};

} // namespace

TEST_F(SFileAuthenticate, SignedArchiveIsAuthenticWithTheKeyPassedOrSet)
{
    const TestKeyPair& key = TestKey();
    HSArchive handle = OpenSigned(SignedArchive(key, "caller text"));
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(Check(handle, key, "caller text"), std::make_pair(true, SFILE_AUTH_AUTHENTIC));
    EXPECT_TRUE(s_refetches.empty());

    // Through the setting: SFileAuthenticateArchive passes no key and no text.
    HSArchive plain = OpenSigned(SignedArchive(key));
    SFileSetSignatureKey(key.modulus.data(), uint32_t(key.modulus.size()),
                         key.publicExponent.data(), uint32_t(key.publicExponent.size()));
    uint32_t result = 0;
    // The archive was opened before the key was set, so the setting is read when the check runs
    // and not when the archive is opened.
    EXPECT_TRUE(SFileAuthenticateArchive(plain, &result));
    EXPECT_EQ(result, SFILE_AUTH_AUTHENTIC);

    // Back to the built-in key, which did not sign it.
    SFileSetSignatureKey(nullptr, 0, nullptr, 0);
    EXPECT_FALSE(SFileAuthenticateArchive(plain, &result));
    // A wrong key gives UNCHECKED through this entry point, whereas
    // SFileAuthenticateArchiveWithKey reports MISMATCH for a signature that does not fit.
    EXPECT_EQ(result, SFILE_AUTH_UNCHECKED);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_AUTHENTICATED);
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
    std::vector<uint8_t> modulus, exponent;
    SFileGetSignatureKey(&modulus, &exponent);
    EXPECT_EQ(modulus.size(), 256u);
    // Little-endian, this is 1 + 65536 = 65537, padded to four bytes.
    EXPECT_EQ(exponent, (std::vector<uint8_t>{1, 0, 1, 0}));
}

TEST_F(SFileAuthenticate, MismatchIsRefetchedOnceAndCheckedAgain)
{
    const TestKeyPair& key = TestKey();
    // The block is a 4-byte tag followed by a signature as long as the modulus, so a 256-byte
    // modulus gives 260 bytes.
    const uint32_t blockSize = uint32_t(key.modulus.size()) + 4;
    uint64_t end = 0, header = 0;
    const std::vector<uint8_t> clean = SignedArchive(key, "", &end, &header);
    struct Case
    {
        const char* name;
        // The positions cover the three parts that must match: the signed range, the tag at `end`
        // and the signature behind it.
        uint64_t at;   // the byte flipped
        bool restored; // the fake brings the clean bytes back
        std::pair<bool, uint32_t> expected;
    } cases[] = {
        {"archive byte", header + 600, false, {false, SFILE_AUTH_MISMATCH}},
        {"tag byte", end, false, {false, SFILE_AUTH_MISMATCH}},
        {"signature byte", end + 100, false, {false, SFILE_AUTH_MISMATCH}},
        {"signature byte refetched clean", end + 100, true, {true, SFILE_AUTH_AUTHENTIC}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> storage = clean;
        storage[c.at] ^= 0x01;
        HSArchive handle = OpenSigned(storage);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE) << c.name;
        // Cleared after the open, so that only calls made by the check itself are counted.
        s_refetches.clear();
        s_clean = c.restored ? clean : std::vector<uint8_t>();
        EXPECT_EQ(Check(handle, key), c.expected) << c.name;
        // One refetch is expected even when the second check fails too, so a block that stays bad
        // cannot cause an endless loop.
        ASSERT_EQ(s_refetches.size(), 1u) << c.name;
        // Only the block is fetched again, even when the flipped byte lies in the archive, so a
        // refetch cannot repair damage to the archive data.
        EXPECT_EQ(s_refetches[0].offset, int64_t(end)) << c.name;
        EXPECT_EQ(s_refetches[0].length, int64_t(blockSize)) << c.name;
        if (!c.expected.first) {
            EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_AUTHENTICATED);
            EXPECT_EQ(TestSupport::NewestErrorText(),
                      "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
        }
        SFileCloseArchive(handle);
        Forget(handle);
    }
}

TEST_F(SFileAuthenticate, MissingOrShortBlockIsUncheckedWithoutRefetch)
{
    const TestKeyPair& key = TestKey();
    uint64_t end = 0;
    const std::vector<uint8_t> signedStorage = SignedArchive(key, "", &end);
    // The lengths are no block at all, the tag alone, and a block one byte short: 259 of 260 bytes
    // for a 256-byte modulus.
    for (size_t keep : {size_t(0), size_t(4), size_t(key.modulus.size() + 3)}) {
        std::vector<uint8_t> storage(signedStorage.begin(), signedStorage.begin() + end + keep);
        HSArchive handle = OpenSigned(storage);
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        EXPECT_EQ(Check(handle, key), std::make_pair(false, SFILE_AUTH_UNCHECKED)) << keep;
        SFileCloseArchive(handle);
        Forget(handle);
    }
    // A refetch follows a mismatch only; a block that is not there in full is not asked for again.
    EXPECT_TRUE(s_refetches.empty());
}

TEST_F(SFileAuthenticate, KeysThatAreRefusedOrTakenAsGiven)
{
    const TestKeyPair& key = TestKey();
    HSArchive handle = OpenSigned(SignedArchive(key));
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    uint32_t result = 99;
    const std::vector<uint8_t> zero(256, 0);
    // A zero or empty modulus: no check.
    EXPECT_FALSE(SFileAuthenticateArchiveWithKey(handle, &result, zero.data(), 256,
                                                 key.publicExponent.data(), 4, ""));
    EXPECT_EQ(result, SFILE_AUTH_UNCHECKED);
    // Reset before each call, so that every refusal has to write the result itself.
    result = 99;
    EXPECT_FALSE(SFileAuthenticateArchiveWithKey(handle, &result, key.modulus.data(), 0,
                                                 key.publicExponent.data(), 4, ""));
    EXPECT_EQ(result, SFILE_AUTH_UNCHECKED);
    result = 99;
    // The buffer is far smaller than the size given, so the size must be refused before any of the
    // modulus is read.
    EXPECT_FALSE(SFileAuthenticateArchiveWithKey(handle, &result, key.modulus.data(), UINT32_MAX,
                                                 key.publicExponent.data(), 4, ""));
    EXPECT_EQ(result, SFILE_AUTH_UNCHECKED);
    EXPECT_TRUE(s_refetches.empty());

    // A modulus without an exponent is the caller's modulus: checked, not replaced by the
    // setting (which here is the signing key and would pass).
    SFileSetSignatureKey(key.modulus.data(), uint32_t(key.modulus.size()),
                         key.publicExponent.data(), uint32_t(key.publicExponent.size()));
    EXPECT_FALSE(SFileAuthenticateArchiveWithKey(handle, &result, key.modulus.data(),
                                                 uint32_t(key.modulus.size()), nullptr, 0, ""));
    // MISMATCH and not UNCHECKED shows that the check really ran with the caller's modulus.
    EXPECT_EQ(result, SFILE_AUTH_MISMATCH);

    // The text is part of what was signed.
    EXPECT_EQ(Check(handle, key, "other"), std::make_pair(false, SFILE_AUTH_MISMATCH));
}

TEST_F(SFileAuthenticate, ArchiveOpenForChangesOrGoneIsNotChecked)
{
    const TestKeyPair& key = TestKey();
    HSArchive handle = OpenSigned(SignedArchive(key));
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    System_SFile::Archive* archive = ArchiveOf(handle);
    // A close callback marks the archive as open for changes, and the check then declines before
    // looking at the signature.
    archive->m_closeCallback = [](System_SFile::Archive*) { return true; };
    EXPECT_EQ(Check(handle, key), std::make_pair(false, SFILE_AUTH_UNCHECKED));
    // Removing the callback makes the same handle pass, which shows that it was the only reason
    // for the refusal. It also keeps the callback from running when the archive is closed.
    archive->m_closeCallback = nullptr;
    EXPECT_EQ(Check(handle, key), std::make_pair(true, SFILE_AUTH_AUTHENTIC));
    EXPECT_EQ(Check(INVALID_ARCHIVE_HANDLE, key), std::make_pair(false, SFILE_AUTH_UNCHECKED));
}

TEST_F(SFileAuthenticate, SigningIsAnAssertionAndTheKeyRecordIsKept)
{
    HSArchive handle = OpenBytes(TsrFixture().Add("x", {1, 2, 3}).Build());
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    EXPECT_FALSE(SFileSignArchive(handle));
    EXPECT_TRUE(m_assertions.Saw("!\"Signing is disabled\""));
    // Without this, the assertion just recorded would also satisfy the search after the close,
    // which looks for the same words.
    m_assertions.Clear();
    // The two-byte modulus could not sign anything; the setter stores the record without judging
    // the key.
    const uint8_t e[] = {1, 0, 1, 0}, n[] = {9, 9};
    EXPECT_TRUE(SFileSetArchiveSigningKey(handle, e, 4, n, 2, n, 2, "name"));
    // A null modulus of length 0 and a null name are accepted as well, and this second call
    // replaces or updates a record that already exists.
    EXPECT_TRUE(SFileSetArchiveSigningKey(handle, e, 4, nullptr, 0, n, 2, nullptr));
    EXPECT_NE(ArchiveOf(handle)->m_signer, nullptr);
    EXPECT_FALSE(SFileSetArchiveSigningKey(INVALID_ARCHIVE_HANDLE, e, 4, n, 2, n, 2, ""));
    // An archive with a signing key would be signed at teardown, which is disabled as well.
    SFileCloseArchive(handle);
    Forget(handle);
    EXPECT_TRUE(m_assertions.Saw("Signing is disabled"));
    m_assertions.Clear();
    EXPECT_EQ(SFileGetSignatureBlockSize(256), 260u);
}
