// The two patch formats: their fields, Verify and Apply, and the chunked format's transforms.
#include <zlib.h>

#include <cstring>

#include "Packages/Util/ByteOrder.h"
#include "Packages/Util/MD5.h"
#include "Packages/Util/Patch/Patch.h"
#include "System/Debug/ErrorStack.h"
#include "System/String/String.h"

namespace Kestrave::Patch {
namespace {

// Reads the fields of both patch formats through their StreamBuffer, compares the old file with
// the stored checksum and picks a transform by its tag. V2Patch hands its whole transform chunk to
// ApplyTransform, while LegacyPatch has its own switch, because its packed size and its copy data
// mean something different. LegacyPatch::Apply checks the size and CRC of the old file itself; on
// the chunked side the MD5 is compared in Verify, a separate call.
constexpr uint64_t kXfrmHeaderSize = 12;

// zlib's CRC-32 with the starting value 0; an empty file gives 0.
uint32_t OldCRC(const uint8_t* bytes, uint32_t length)
{
    return uint32_t(crc32(0, bytes, length));
}

// Returns false so that a transform switch can report the error and fail in one statement.
bool RefuseCourgette()
{
    Debug::PushError(kErrorPatchInvalid,
                     "Courgette support isn't included in this build, please recompile with "
                     "Courgette support enabled.",
                     kErrorCategory);
    return false;
}

} // namespace

// The transform data begins 12 bytes into the chunk, after tag, size and transform type: a chunk
// at 40 has its data at 52.
V2Patch::V2Patch(std::unique_ptr<StreamBuffer> buffer, uint64_t ptch, uint64_t md5, uint64_t xfrm)
    : m_PtchPosition(ptch), m_MD5Position(md5), m_XfrmPosition(xfrm),
      m_HeaderSize(xfrm + kXfrmHeaderSize), m_Buffer(std::move(buffer))
{}

uint32_t V2Patch::GetSizeBefore()
{
    // The result of the read is not passed on; 0 is preset for a read that fails.
    uint32_t value = 0;
    m_Buffer->ReadU32(m_PtchPosition + 8, &value);
    return value;
}

uint32_t V2Patch::GetSizeAfter()
{
    uint32_t value = 0;
    m_Buffer->ReadU32(m_PtchPosition + 12, &value);
    return value;
}

uint32_t V2Patch::GetTransformType()
{
    uint32_t value = 0;
    m_Buffer->ReadU32(m_XfrmPosition + 8, &value);
    return value;
}

bool V2Patch::GetTransformData(const uint8_t** data, uint32_t* length)
{
    uint32_t chunkSize = 0;
    // The chunk size includes the 12 header bytes, so a smaller value would wrap the subtraction
    // below. A size of 100 means 88 bytes of data.
    if (!m_Buffer->ReadU32(m_XfrmPosition + 4, &chunkSize) || chunkSize < kXfrmHeaderSize)
        return false;
    const uint8_t* p = m_Buffer->Data(m_HeaderSize, chunkSize - kXfrmHeaderSize);
    if (!p)
        return false;
    *data = p;
    *length = uint32_t(chunkSize - kXfrmHeaderSize);
    return true;
}

bool V2Patch::Apply(const uint8_t* oldBytes, uint32_t oldLength, uint8_t* newBytes,
                    uint32_t newLength)
{
    uint32_t chunkSize = 0;
    if (!m_Buffer->ReadU32(m_XfrmPosition + 4, &chunkSize))
        return false;
    // Starts at the chunk header, not at the data, because ApplyTransform reads the tag at offset
    // 8 and checks the minimum size.
    const uint8_t* chunk = m_Buffer->Data(m_XfrmPosition, chunkSize);
    return chunk && ApplyTransform(chunk, chunkSize, newBytes, newLength, oldBytes, oldLength);
}

bool V2Patch::Verify(const uint8_t* oldBytes, uint32_t length, std::string* message)
{
    // The digest follows the chunk's tag and size. A null pointer here counts as a mismatch, and
    // the message then shows no expected digits.
    const uint8_t* expected = m_Buffer->Data(m_MD5Position + 8, Util::MD5::SIZE);
    Util::MD5 context;
    Util::MD5::Init(&context);
    Util::MD5::Update(&context, oldBytes, length);
    uint8_t actual[Util::MD5::SIZE];
    Util::MD5::Final(&context, actual);
    if (expected && std::memcmp(expected, actual, sizeof actual) == 0)
        return true;
    if (message) {
        // 32 digits and the terminator.
        char expectedText[33] = "";
        char actualText[33] = "";
        if (expected)
            Util::MD5ToString(expected, expectedText, sizeof expectedText);
        Util::MD5ToString(actual, actualText, sizeof actualText);
        char text[128];
        String::Format(text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedText,
                       actualText);
        *message = text;
    }
    return false;
}

LegacyPatch::LegacyPatch(std::unique_ptr<StreamBuffer> buffer, uint32_t transform, uint32_t crc,
                         uint32_t sizeBefore, uint32_t sizeAfter)
    : m_Transform(transform), m_CRC(crc), m_SizeBefore(sizeBefore), m_SizeAfter(sizeAfter),
      m_Buffer(std::move(buffer))
{}

bool LegacyPatch::GetTransformData(const uint8_t** data, uint32_t* length)
{
    // Everything after the header is transform data. The buffer must hold at least the 24 header
    // bytes, since the subtraction is unsigned.
    const uint32_t size = m_Buffer->Size() - kHeaderSize;
    const uint8_t* p = m_Buffer->Data(kHeaderSize, size);
    if (!p)
        return false;
    *data = p;
    *length = size;
    return true;
}

bool LegacyPatch::Apply(const uint8_t* oldBytes, uint32_t oldLength, uint8_t* newBytes,
                        uint32_t newLength)
{
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // The cheap size comparisons come before the CRC over the whole old file. newBytes may be
    // larger than needed; the transforms are given m_SizeAfter, so the rest stays untouched.
    if (newLength < m_SizeAfter || oldLength != m_SizeBefore ||
        OldCRC(oldBytes, oldLength) != m_CRC || !GetTransformData(&data, &length))
        return false;
    switch (m_Transform) {
    case Tag("BSDP"):
        return ApplyBSDiff(data, length, newBytes, m_SizeAfter, oldBytes, oldLength);
    case Tag("BSD0"):
        // In this format the stored unpacked size counts the 24 header bytes as well, so they are
        // passed as skippedHeader; the chunked format passes none.
        return ApplyPackedBSDiff(data, length, newBytes, m_SizeAfter, oldBytes, oldLength,
                                 kHeaderSize);
    case Tag("COPY"):
    case Tag("CPOG"):
        // The data is the whole new file: shorter data would leave bytes unwritten.
        if (length != m_SizeAfter)
            return false;
        if (length)
            std::memcpy(newBytes, data, length);
        return true;
    case Tag("COUP"):
        return RefuseCourgette();
    // Includes the transform value 0, for which there is nothing to apply.
    default:
        return false;
    }
}

bool LegacyPatch::Verify(const uint8_t* oldBytes, uint32_t length, std::string* message)
{
    const uint32_t actual = OldCRC(oldBytes, length);
    if (actual == m_CRC)
        return true;
    if (message) {
        char text[96];
        String::Format(text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", m_CRC, actual);
        *message = text;
    }
    return false;
}

bool ApplyTransform(const uint8_t* chunk, uint32_t chunkSize, uint8_t* newBytes, uint32_t newSize,
                    const uint8_t* oldBytes, uint32_t oldSize)
{
    if (!chunk || chunkSize < kXfrmHeaderSize)
        return false;
    const uint32_t tag = Util::LoadLE32(chunk + 8);
    const uint8_t* data = chunk + kXfrmHeaderSize;
    const uint32_t length = chunkSize - uint32_t(kXfrmHeaderSize);
    switch (tag) {
    case Tag("BSD0"):
        return ApplyPackedBSDiff(data, length, newBytes, newSize, oldBytes, oldSize);
    case Tag("BSDP"):
        return ApplyBSDiff(data, length, newBytes, newSize, oldBytes, oldSize);
    case Tag("COPY"):
        // Here COPY means that the new file equals the old one, so the sizes must match; the
        // chunk's own data is not used. In the older format COPY carries the new file in the
        // patch.
        if (newSize != oldSize)
            break;
        if (newSize)
            std::memcpy(newBytes, oldBytes, newSize);
        return true;
    case Tag("COUP"):
        return RefuseCourgette();
    default:
        break;
    }
    // Reached by an unknown tag or by a COPY with unequal sizes; the difference transforms return
    // their result directly.
    char text[128];
    String::Format(text, "%s - apply patch error %u %u %u %u", "ApplyTransform", tag, length,
                   newSize, oldSize);
    Debug::PushError(kErrorPatchInvalid, text, kErrorCategory);
    return false;
}

} // namespace Kestrave::Patch
