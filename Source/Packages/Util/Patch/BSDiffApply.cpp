// The binary difference and its packed form.
//
// Positions and sums are 64-bit, so no 32-bit value in a patch can wrap a bounds check; copy and
// extra lengths below 0 are refused, and the control and diff blocks must lie inside the patch.
#include <cstring>

#include "Packages/Util/ByteOrder.h"
#include "Packages/Util/Patch/Patch.h"
#include "System/Memory/Memory.h"

namespace Kestrave::Patch {
namespace {

// Rebuilds a new file from the old one and a difference. ApplyBSDiff reads the control triples in
// order and moves separate positions through the diff block, the extra block, the old data and the
// output; each triple adds old bytes to diff bytes, copies extra bytes and then moves the old
// position. UnpackPatch expands the run-coded form into a heap buffer, which ApplyPackedBSDiff
// hands to ApplyBSDiff and then frees.
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kTripleSize = 12;
// One code byte unpacks to at most 128 bytes.
constexpr uint64_t kMaxRunLength = 128;

// A 32-bit sign-magnitude number: bit 31 the sign, bits 0-30 the magnitude.
int64_t LoadSigned(const uint8_t* p)
{
    const uint32_t raw = Util::LoadLE32(p);
    const int64_t magnitude = raw & 0x7FFFFFFFu;
    // 0x80000005 gives -5, and 0x80000000 gives plain 0.
    return (raw & 0x80000000u) ? -magnitude : magnitude;
}

// new = diff + old over [0, count); outside the old data the diff byte stays as it is.
void AddOld(uint8_t* out, const uint8_t* diff, int64_t count, const uint8_t* old, int64_t oldPos,
            int64_t oldSize)
{
    if (count <= 0)
        return;
    // Clips the range to the indexes where oldPos + n lies inside the old data. With oldPos -3,
    // count 10 and oldSize 5, begin is 3 and end is 8, so old[0] to old[4] are added. An oldPos
    // past the end gives an empty range.
    int64_t begin = oldPos < 0 ? -oldPos : 0;
    int64_t end = oldSize - oldPos;
    begin = begin < count ? begin : count;
    end = end < begin ? begin : (end > count ? count : end);
    std::memcpy(out, diff, size_t(count));
    for (int64_t n = begin; n < end; ++n)
        out[n] = uint8_t(out[n] + old[oldPos + n]);
}

} // namespace

bool ApplyBSDiff(const uint8_t* difference, uint32_t length, uint8_t* newBytes, uint32_t newSize,
                 const uint8_t* oldBytes, uint32_t oldSize)
{
    // The length is tested first, so the signature and the header fields are read inside the
    // patch.
    if (!difference || length < kHeaderSize || std::memcmp(difference, "BSDIFF40", 8) != 0)
        return false;
    const int64_t controlLength = LoadSigned(difference + 8);
    const int64_t diffLength = LoadSigned(difference + 16);
    if (controlLength < 0 || diffLength < 0 || LoadSigned(difference + 24) != int64_t(newSize) ||
        kHeaderSize + controlLength + diffLength > int64_t(length))
        return false;
    const uint8_t* control = difference + kHeaderSize;
    const uint8_t* diff = control + controlLength;
    const uint8_t* extra = diff + diffLength;
    // The extra block has no length field: it is whatever follows the diff block, and the check
    // above keeps it from being negative.
    const int64_t extraLength = int64_t(length) - kHeaderSize - controlLength - diffLength;

    int64_t newPos = 0;
    int64_t oldPos = 0;
    int64_t controlPos = 0;
    int64_t diffPos = 0;
    int64_t extraPos = 0;
    // A triple with x and y both 0 writes nothing but still uses 12 control bytes, so the loop
    // ends in any case.
    while (newPos < int64_t(newSize)) {
        if (controlLength - controlPos < kTripleSize)
            return false;
        const int64_t x = LoadSigned(control + controlPos);
        const int64_t y = LoadSigned(control + controlPos + 4);
        const int64_t z = LoadSigned(control + controlPos + 8);
        controlPos += kTripleSize;
        // Checked before AddOld, which has no limits of its own for the output and the diff block.
        if (x < 0 || y < 0 || newPos + x > int64_t(newSize) || diffPos + x > diffLength)
            return false;
        AddOld(newBytes + newPos, diff + diffPos, x, oldBytes, oldPos, int64_t(oldSize));
        newPos += x;
        oldPos += x;
        diffPos += x;
        if (newPos + y > int64_t(newSize) || extraPos + y > extraLength)
            return false;
        if (y > 0)
            std::memcpy(newBytes + newPos, extra + extraPos, size_t(y));
        newPos += y;
        extraPos += y;
        // z may be negative, and oldPos may leave the old data; AddOld clips it on the next
        // triple.
        oldPos += z;
    }
    // A false result can come after bytes were written, so newBytes is meaningful only on success.
    return controlPos == controlLength && diffPos == diffLength && extraPos == extraLength;
}

bool ApplyPackedBSDiff(const uint8_t* packed, uint32_t length, uint8_t* newBytes, uint32_t newSize,
                       const uint8_t* oldBytes, uint32_t oldSize, uint32_t skippedHeader)
{
    uint32_t unpackedLength = length;
    // unpackedLength goes in as the packed length and comes back as the unpacked one.
    uint8_t* unpacked = UnpackPatch(packed, &unpackedLength, skippedHeader);
    if (!unpacked)
        return false;
    const bool ok = ApplyBSDiff(unpacked, unpackedLength, newBytes, newSize, oldBytes, oldSize);
    Memory::Free(unpacked, 0, __FILE__, __LINE__, "Patch::UnpackPatch");
    return ok;
}

uint8_t* UnpackPatch(const uint8_t* packed, uint32_t* length, uint32_t skippedHeader)
{
    if (!packed || !length || *length < 4)
        return nullptr;
    const uint32_t packedLength = *length;
    const uint32_t unpackedSize = Util::LoadLE32(packed);
    // A size the codes cannot reach is refused before anything is allocated for it.
    if (unpackedSize < skippedHeader ||
        unpackedSize - skippedHeader > kMaxRunLength * (packedLength - 4))
        return nullptr;
    // Cannot wrap after the check above. A stored size of 1024 with 24 skipped bytes leaves 1000
    // to unpack.
    const uint32_t rawLength = unpackedSize - skippedHeader;
    auto* raw = static_cast<uint8_t*>(
        Memory::Allocate(rawLength ? rawLength : 1, 0, __FILE__, __LINE__, "Patch::UnpackPatch"));
    uint32_t written = 0;
    for (uint32_t pos = 4; pos < packedLength;) {
        const uint8_t code = packed[pos++];
        const uint32_t owed = rawLength - written;
        // Codes stand for 1 to 128 bytes. The last run is cut to what is still owed: with 3 bytes
        // left, code 0x05 writes 3 zeros, not 6.
        uint32_t count = (code & 0x7Fu) + 1;
        if (count > owed)
            count = owed;
        if (code & 0x80) {
            // Literals must all be present in the packed data before they are copied.
            if (packedLength - pos < count) {
                written = ~0u;
                break;
            }
            std::memcpy(raw + written, packed + pos, count);
            pos += count;
        } else {
            std::memset(raw + written, 0, count);
        }
        written += count;
    }
    // Also catches codes that run out before the promised size is reached.
    if (written != rawLength) {
        Memory::Free(raw, 0, __FILE__, __LINE__, "Patch::UnpackPatch");
        return nullptr;
    }
    *length = rawLength;
    return raw;
}

} // namespace Kestrave::Patch
