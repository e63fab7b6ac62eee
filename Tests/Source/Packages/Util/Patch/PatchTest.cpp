// Patch formats: bsdiff patches wrapped in both formats, the parse and Verify messages, the
// transforms, the older format's checks and the chunk walk's bounds.
#include <cstring>

#include "Packages/Util/Patch/Patch.h"
#include "Support/PatchTestSupport.h"
#include "System/Debug/ErrorStack.h"

namespace {

using namespace Kestrave::Patch;
using PatchTest::Bytes;
using PatchTest::Chunked;
using PatchTest::Legacy;
using PatchTest::Put32;
using PatchTest::PutTag;

std::unique_ptr<Patch> ParseBytes(const Bytes& bytes, std::string* message)
{
    // The buffer points at the caller's bytes, as the pointer check on the transform data below
    // shows, so the vector has to outlive the parsed patch.
    return Parse(StreamBuffer::FromMemory(bytes.data(), uint32_t(bytes.size())), message);
}

bool ApplyBytes(const Bytes& patch, const Bytes& oldBytes, uint32_t newSize, Bytes* out)
{
    // The extra 0xEE byte is a guard behind the new buffer, checked whether or not the patch
    // applies.
    out->assign(newSize + 1, 0xEE);
    const bool ok = Apply(patch.data(), uint32_t(patch.size()), out->data(), newSize,
                          oldBytes.data(), uint32_t(oldBytes.size()));
    EXPECT_EQ(0xEE, out->back());
    out->pop_back();
    return ok;
}

std::string TopText()
{
    const auto* top = Kestrave::Debug::GetErrorStack();
    // An empty error stack gives an empty text, so a missing error shows up as a failed comparison
    // and not as a null access.
    return top ? top->text : "";
}

std::string MD5Text(const Bytes& bytes)
{
    const auto digest = Kestrave::Util::MD5::Digest(bytes.data(), int32_t(bytes.size()));
    // 32 hex digits and the closing null.
    char text[33];
    Kestrave::Util::MD5ToString(digest.bytes, text, sizeof text);
    return text;
}

TEST(Patch, BsdiffPatchesInBothFormatsRebuildTheNewFile)
{
    for (uint32_t seed : {11u, 12u, 13u}) {
        Bytes oldBytes;
        Bytes newBytes;
        // The size grows with the seed, so seed 11 asks for 33000 bytes and each round differs in
        // both content and length.
        PatchTest::MakePair(seed, 3000 * seed, &oldBytes, &newBytes);
        Bytes difference;
        ASSERT_TRUE(PatchTest::Diff(oldBytes, newBytes, &difference));
        const uint32_t after = uint32_t(newBytes.size());
        const struct
        {
            const char* name;
            Bytes patch;
            const char* typeName;
            // Where the transform data begins: 16 + 40 + 12 = 68 bytes for the three chunk parts,
            // or the fixed 24 of the older header. The older packed form counts those 24 bytes in
            // its size field, which is why PackDifference gets 24 there and 0 for the chunked one.
            uint32_t headerSize;
        } patches[] = {
            {"chunked BSDP", Chunked("BSDP", difference, oldBytes, newBytes), "v2patch", 68},
            {"chunked BSD0",
             Chunked("BSD0", TestSupport::PackDifference(difference, 0), oldBytes, newBytes),
             "v2patch", 68},
            {"older BSDP", Legacy(2, difference, oldBytes, after), "legacy", 24},
            {"older BSD0", Legacy(4, TestSupport::PackDifference(difference, 24), oldBytes, after),
             "legacy", 24},
        };
        for (const auto& p : patches) {
            SCOPED_TRACE(p.name);
            std::string message;
            auto patch = ParseBytes(p.patch, &message);
            ASSERT_TRUE(patch) << message;
            EXPECT_EQ("", message);
            EXPECT_STREQ(p.typeName, patch->GetTypeName());
            EXPECT_EQ(p.headerSize, patch->GetHeaderSize());
            EXPECT_EQ(oldBytes.size(), patch->GetSizeBefore());
            EXPECT_EQ(after, patch->GetSizeAfter());
            const uint8_t* data = nullptr;
            uint32_t length = 0;
            ASSERT_TRUE(patch->GetTransformData(&data, &length));
            EXPECT_EQ(p.patch.size() - p.headerSize, length);
            // The data must be a view into the patch bytes, directly behind the headers, and not a
            // copy.
            EXPECT_EQ(p.patch.data() + p.headerSize, data);
            EXPECT_TRUE(patch->Verify(oldBytes.data(), uint32_t(oldBytes.size()), &message));

            Bytes out;
            // Apply starts again from the raw bytes, so this covers its own parsing and checks as
            // well as the transform.
            ASSERT_TRUE(ApplyBytes(p.patch, oldBytes, after, &out));
            EXPECT_EQ(newBytes, out);
        }
    }
}

TEST(Patch, ParseAndVerifyMessages)
{
    const Bytes oldBytes = {1, 2, 3, 4};
    const Bytes newBytes = {1, 2, 3, 4};
    // Without transform data the patch is nothing but its headers, 68 bytes, which makes it easy
    // to cut into chunks.
    const Bytes copy = Chunked("COPY", {}, oldBytes, newBytes);
    // Pieces of a chunked patch: PTCH is 16 bytes, MD5_ 40, XFRM 12.
    const Bytes ptch(copy.begin(), copy.begin() + 16);
    const Bytes md5(copy.begin() + 16, copy.begin() + 56);
    const Bytes xfrm(copy.begin() + 56, copy.end());
    // Glues chunks together in the given order, so that a case can drop, swap or damage one of
    // them.
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    Bytes shortXfrm = xfrm;
    // Byte 4 is the low byte of the chunk size, which counts the tag and the size field too. With
    // 8, the chunk has no room for its last four bytes.
    shortXfrm[4] = 8;
    Bytes longXfrm = xfrm;
    // One more than the 12 bytes that are there.
    longXfrm[4] = 13;
    // A chunk whose size would bring a 32-bit cursor back to the start.
    Bytes wrap;
    PutTag(&wrap, "JUNK");
    // The chunk is placed behind PTCH at offset 16, and 16 + 0xFFFFFFF0 is 0 in 32 bits. A walk
    // that wrapped there would go round forever.
    Put32(&wrap, 0xFFFFFFF0u);
    Bytes zero;
    PutTag(&zero, "JUNK");
    // A size of 0 would leave the cursor where it is, so the walk has to stop, even though good
    // chunks follow.
    Put32(&zero, 0);
    const Bytes header = Legacy(1, {}, oldBytes, 4);
    // Changes one byte of a valid older header: offset 0 is the header size, 2 the version and 3
    // the transform type. The rest stays valid, so the message points at the changed field.
    auto legacyWith = [&](size_t at, uint8_t value) {
        Bytes out = header;
        out[at] = value;
        return out;
    };

    const struct
    {
        const char* name;
        Bytes patch;
        const char* message;
        // Null where parsing has to fail; otherwise the format that must be recognised.
        const char* typeName;
    } cases[] = {
        {"chunked", copy, "", "v2patch"},
        {"chunks in another order", join({ptch, xfrm, md5}), "", "v2patch"},
        {"no MD5 chunk", join({ptch, xfrm}), "New style patch - couldn't find MD5 chunk", nullptr},
        {"no chunks after PTCH", ptch, "New style patch - couldn't find MD5 chunk", nullptr},
        {"no transform chunk", join({ptch, md5}), "New style patch - couldn't find transform chunk",
         nullptr},
        {"transform chunk under 12 bytes", join({ptch, md5, shortXfrm}),
         "New style patch - couldn't find transform chunk", nullptr},
        {"transform chunk past the end", join({ptch, md5, longXfrm}),
         "New style patch - couldn't find transform chunk", nullptr},
        {"size 0 ends the walk", join({ptch, zero, md5, xfrm}),
         "New style patch - couldn't find MD5 chunk", nullptr},
        {"chunk size that wraps", join({ptch, wrap, md5, xfrm}),
         "New style patch - couldn't find MD5 chunk", nullptr},
        {"MD5 chunk cut short", join({ptch, Bytes(md5.begin(), md5.begin() + 30)}),
         "New style patch - couldn't find MD5 chunk", nullptr},
        {"too short", Bytes(23, 0x18), "Failed to read old-style header - too short?", nullptr},
        {"older", header, "", "legacy"},
        {"older type 8", legacyWith(3, 8), "", "legacy"},
        {"header size 25 and version 3", legacyWith(0, 25),
         "Old style patch - header size mismatch", nullptr},
        {"version 3", legacyWith(2, 3), "Old style patch - version mismatch", nullptr},
        {"type 3", legacyWith(3, 3), "Old style patch - Invalid flag for transform type", nullptr},
        {"type 0", legacyWith(3, 0), "Old style patch - Invalid flag for transform type", nullptr},
        {"type 64", legacyWith(3, 64), "Old style patch - Invalid flag for transform type",
         nullptr},
    };
    for (const auto& c : cases) {
        // A leftover text shows that Parse resets the message on success as well, since the good
        // cases expect an empty one.
        std::string message = "stale";
        auto patch = ParseBytes(c.patch, &message);
        EXPECT_EQ(c.message, message) << c.name;
        // Stops the test on a mismatch, and the type name is then read only from a patch that
        // exists.
        ASSERT_EQ(c.typeName != nullptr, patch != nullptr) << c.name;
        if (patch) {
            EXPECT_STREQ(c.typeName, patch->GetTypeName()) << c.name;
        }
    }

    // Verify against other old bytes.
    const Bytes other = {9, 9, 9, 9};
    std::string message;
    // The old bytes have the right length but other content, so only the digest can tell them
    // apart. Verify puts its own text into the message that Parse has just used.
    ASSERT_FALSE(ParseBytes(copy, &message)->Verify(other.data(), 4, &message));
    EXPECT_EQ("(MD5 mismatch: expected 0x" + MD5Text(oldBytes) + ", actual 0x" + MD5Text(other) +
                  ".)",
              message);
    char expected[96];
    // The casts matter because crc32 returns a long type while %08x takes an unsigned int.
    std::snprintf(expected, sizeof expected, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)",
                  unsigned(crc32(0, oldBytes.data(), 4)), unsigned(crc32(0, other.data(), 4)));
    ASSERT_FALSE(ParseBytes(header, &message)->Verify(other.data(), 4, &message));
    EXPECT_EQ(expected, message);
}

TEST(Patch, TransformsOfTheChunkedFormat)
{
    const Bytes oldBytes = {5, 6, 7, 8};
    const std::string courgette = "Courgette support isn't included in this build, please "
                                  "recompile with Courgette support enabled.";
    // The two numbers that end the error text are the new size and the old size, so a copy of 4
    // old bytes into 5 ends in "5 4". A copy needs both to be equal.
    const struct
    {
        const char* name;
        const char* tag;
        // Used for the size recorded in the patch and for the output buffer, so a refusal here
        // comes from the transform and not from a buffer of the wrong size.
        uint32_t newSize;
        bool ok;
        std::string error;
    } cases[] = {
        {"copy", "COPY", 4, true, ""},
        {"copy to another size", "COPY", 5, false,
         "ApplyTransform - apply patch error " + std::to_string(Tag("COPY")) + " 0 5 4"},
        {"courgette", "COUP", 4, false, courgette},
        {"unknown", "ABCD", 4, false,
         "ApplyTransform - apply patch error " + std::to_string(Tag("ABCD")) + " 0 4 4"},
    };
    for (const auto& c : cases) {
        Bytes out;
        // The new file is given as zeros, and only its length counts here: the copy must still
        // succeed and yield the old bytes.
        const Bytes patch = Chunked(c.tag, {}, oldBytes, Bytes(c.newSize));
        EXPECT_EQ(c.ok, ApplyBytes(patch, oldBytes, c.newSize, &out)) << c.name;
        if (c.ok) {
            EXPECT_EQ(oldBytes, out);
        } else {
            EXPECT_EQ(c.error, TopText()) << c.name;
            // Each failing transform reports the same code and category; only the text differs.
            EXPECT_EQ(1006, Kestrave::Debug::GetErrorStack()->code);
            EXPECT_EQ(4, Kestrave::Debug::GetErrorStack()->category);
        }
    }
}

TEST(Patch, OlderFormatChecksItsSizesAndCRC)
{
    const Bytes oldBytes = {1, 2, 3};
    const Bytes data = {9, 8, 7, 6};
    // Types 1 and 16 both copy, and for them the data must be exactly as long as the size after.
    // The output buffer may be larger than that, but not smaller. The old file is checked by
    // length and by CRC: {1, 2, 4} has the right length and fails on content. Four bytes of data
    // are also too few for the 32-byte header of a difference.
    const struct
    {
        const char* name;
        Bytes patch;
        Bytes old;
        uint32_t newSize;
        bool ok;
    } cases[] = {
        {"copy", Legacy(1, data, oldBytes, 4), oldBytes, 4, true},
        {"copy into a larger buffer", Legacy(1, data, oldBytes, 4), oldBytes, 6, true},
        {"copy of another name", Legacy(16, data, oldBytes, 4), oldBytes, 4, true},
        {"new buffer below size after", Legacy(1, data, oldBytes, 4), oldBytes, 3, false},
        {"old length differs", Legacy(1, data, oldBytes, 4), Bytes{1, 2, 3, 4}, 4, false},
        {"old bytes differ", Legacy(1, data, oldBytes, 4), Bytes{1, 2, 4}, 4, false},
        // The data is the whole new file; shorter data would hand out unwritten bytes.
        {"copy data shorter than size after", Legacy(1, data, oldBytes, 5), oldBytes, 5, false},
        {"copy data longer than size after", Legacy(16, data, oldBytes, 3), oldBytes, 3, false},
        {"type 8 has no transform", Legacy(8, data, oldBytes, 4), oldBytes, 4, false},
        {"courgette", Legacy(32, data, oldBytes, 4), oldBytes, 4, false},
        {"bad difference", Legacy(2, data, oldBytes, 4), oldBytes, 4, false},
        {"bad packed difference", Legacy(4, data, oldBytes, 4), oldBytes, 4, false},
    };
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_EQ(c.ok, ApplyBytes(c.patch, c.old, c.newSize, &out)) << c.name;
        if (c.ok) {
            // Only the first four bytes are compared, because the larger buffer of 6 has two bytes
            // behind the file that the patch does not fill.
            EXPECT_EQ(data, Bytes(out.begin(), out.begin() + 4)) << c.name;
        }
    }
}

// A stream that serves a byte vector and notes the furthest byte asked for.
class VectorStream final : public IStream
{
public:
    explicit VectorStream(Bytes bytes, bool fail = false) : m_Bytes(std::move(bytes)), m_Fail(fail)
    {}
    uint32_t GetSize() override { return uint32_t(m_Bytes.size()); }
    bool Read(uint64_t offset, void* buffer, uint32_t length) override
    {
        // A refused read leaves both the buffer and the furthest mark as they were.
        if (m_Fail || offset + length > m_Bytes.size())
            return false;
        std::memcpy(buffer, m_Bytes.data() + offset, length);
        // The end of the read, one past its last byte, so that reading everything makes the mark
        // equal to the stream's size.
        m_Furthest = std::max<uint64_t>(m_Furthest, offset + length);
        return true;
    }
    uint64_t Furthest() const { return m_Furthest; }

private:
    Bytes m_Bytes;
    // Makes each read fail while GetSize still reports the full size, as with a broken source.
    bool m_Fail;
    uint64_t m_Furthest = 0;
};

TEST(Patch, StreamBuffersPullOnlyWhatIsAskedFor)
{
    const Bytes oldBytes = {1, 2, 3, 4};
    Bytes patchBytes = Chunked("COPY", Bytes(1000, 0), oldBytes, oldBytes);
    // Declared before the patch and so destroyed after it: the patch goes on reading from this
    // stream when its transform data is asked for.
    VectorStream stream(patchBytes);
    std::string message;
    auto patch = Parse(StreamBuffer::FromStream(&stream), &message);
    ASSERT_TRUE(patch) << message;
    EXPECT_EQ(oldBytes.size(), patch->GetSizeBefore());
    // The walk reads the headers and the chunks it needs, nothing past them.
    EXPECT_LE(stream.Furthest(), patchBytes.size());
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // The request for the data pulls in the remaining bytes, after which the mark stands at the
    // end, 68 + 1000 = 1068.
    ASSERT_TRUE(patch->GetTransformData(&data, &length));
    EXPECT_EQ(1000u, length);
    EXPECT_EQ(patchBytes.size(), stream.Furthest());

    VectorStream failing(patchBytes, true);
    // A stream that cannot be read ends in the same message as one that is too short.
    EXPECT_FALSE(Parse(StreamBuffer::FromStream(&failing), &message));
    EXPECT_EQ("Failed to read old-style header - too short?", message);

    auto buffer = StreamBuffer::FromMemory(patchBytes.data(), uint32_t(patchBytes.size()));
    // Three bytes are left and four are asked for, so there is no partial answer.
    EXPECT_EQ(nullptr, buffer->Data(patchBytes.size() - 3, 4));
    // Offset plus length wraps to 0x10 in 64 bits, which a plain check of the sum against the size
    // would let through.
    EXPECT_EQ(nullptr, buffer->Data(0xFFFFFFFFFFFFFFF0ull, 0x20));
    // An empty range at the very end is valid and differs from a failure, so it must not be null.
    EXPECT_NE(nullptr, buffer->Data(patchBytes.size(), 0));
    uint64_t position = 0;
    EXPECT_FALSE(FindChunk(*buffer, 0, Tag("NONE"), &position));
    ASSERT_TRUE(FindChunk(*buffer, 0, Tag("XFRM"), &position));
    // The position is that of the chunk's tag: 16 bytes of PTCH and 40 of MD5_ come before it.
    EXPECT_EQ(56u, position);
}

} // namespace
