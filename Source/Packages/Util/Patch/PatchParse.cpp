// Finding chunks and telling the two patch formats apart.
#include "Packages/Util/Patch/Patch.h"

namespace Kestrave::Patch {
namespace {

// Turns patch bytes into a Patch object and can run it at once. Parse searches for a PTCH chunk
// from offset 0: when one is found, ParseChunked locates the MD5_ and XFRM chunks and builds a
// V2Patch, otherwise ParseLegacy decodes a fixed header into a LegacyPatch. Both take the buffer
// by reference and move it into the patch only after their checks pass. A failed parse gives null
// with a text, except that a null buffer leaves the text empty.
constexpr uint32_t kChunkHeaderSize = 8;
// Counted from the chunk's first byte, so tag and size field are included, as in the two sizes
// below.
constexpr uint32_t kPtchSize = 16;
constexpr uint32_t kMD5ChunkSize = 40;
constexpr uint32_t kXfrmHeaderSize = 12;
constexpr uint32_t kLegacyVersion = 4;

// A chunk counts as found only when the bytes its readers need are all there.
bool FindChunkOf(StreamBuffer& buffer, uint64_t start, uint32_t tag, uint64_t need,
                 uint64_t* position)
{
    return FindChunk(buffer, start, tag, position) && buffer.Data(*position, need);
}

// The transform chunk must hold its 12-byte header and the data its size announces.
bool FindTransform(StreamBuffer& buffer, uint64_t start, uint64_t* position)
{
    uint32_t size = 0;
    return FindChunk(buffer, start, Tag("XFRM"), position) &&
           buffer.ReadU32(*position + 4, &size) && size >= kXfrmHeaderSize &&
           buffer.Data(*position, size);
}

std::unique_ptr<Patch> ParseChunked(std::unique_ptr<StreamBuffer>& buffer, uint64_t ptch,
                                    std::string* message)
{
    uint64_t md5 = 0;
    uint64_t xfrm = 0;
    // Both searches start at the PTCH chunk, so MD5_ and XFRM may come in either order.
    if (!FindChunkOf(*buffer, ptch, Tag("MD5_"), kMD5ChunkSize, &md5)) {
        *message = "New style patch - couldn't find MD5 chunk";
        return nullptr;
    }
    if (!FindTransform(*buffer, ptch, &xfrm)) {
        *message = "New style patch - couldn't find transform chunk";
        return nullptr;
    }
    return std::make_unique<V2Patch>(std::move(buffer), ptch, md5, xfrm);
}

uint32_t LegacyTransform(uint8_t type)
{
    // Of the single-bit values that ParseLegacy lets through, only 8 has no case here and yields
    // 0.
    switch (type) {
    case 1:
        return Tag("COPY");
    case 2:
        return Tag("BSDP");
    case 4:
        return Tag("BSD0");
    case 16:
        return Tag("CPOG");
    case 32:
        return Tag("COUP");
    default:
        return 0;
    }
}

std::unique_ptr<Patch> ParseLegacy(std::unique_ptr<StreamBuffer>& buffer, std::string* message)
{
    const uint8_t* header = buffer->Data(0, LegacyPatch::kHeaderSize);
    if (!header) {
        *message = "Failed to read old-style header - too short?";
        return nullptr;
    }
    // Little-endian: bytes 0x10 0x00 give 16.
    const uint32_t headerSize = uint32_t(header[0]) | uint32_t(header[1]) << 8;
    const uint8_t version = header[2];
    const uint8_t type = header[3];
    if (headerSize != LegacyPatch::kHeaderSize) {
        *message = "Old style patch - header size mismatch";
    } else if (version != kLegacyVersion) {
        *message = "Old style patch - version mismatch";
    } else if (type > 32 || (type & (type - 1)) != 0 || type == 0) {
        *message = "Old style patch - Invalid flag for transform type";
    }
    // An empty text means that no check failed. This relies on Parse having cleared it; leftover
    // text would reject a good header.
    if (!message->empty())
        return nullptr;
    uint32_t crc = 0;
    uint32_t before = 0;
    uint32_t after = 0;
    buffer->ReadU32(4, &crc);
    buffer->ReadU32(8, &before);
    buffer->ReadU32(12, &after);
    return std::make_unique<LegacyPatch>(std::move(buffer), LegacyTransform(type), crc, before,
                                         after);
}

} // namespace

bool FindChunk(StreamBuffer& buffer, uint64_t start, uint32_t tag, uint64_t* position)
{
    // A 64-bit cursor that stops at the data's end: chunk sizes cannot make it wrap.
    uint64_t cursor = start;
    // The first test keeps the subtraction from underflowing. With 20 bytes and the cursor at 16,
    // only 4 remain, too few for a chunk header, and the search ends.
    while (cursor <= buffer.Size() && buffer.Size() - cursor >= kChunkHeaderSize) {
        uint32_t chunkTag = 0;
        uint32_t size = 0;
        buffer.ReadU32(cursor, &chunkTag);
        if (!buffer.ReadU32(cursor + 4, &size))
            return false;
        if (chunkTag == tag) {
            *position = cursor;
            return true;
        }
        if (chunkTag == Tag("PTCH")) {
            // PTCH is stepped over by its fixed length, whatever its size field says; other sizes
            // count from the chunk's start. From PTCH at 0 the cursor goes to 16, and an MD5_
            // chunk of size 40 there leads on to 56.
            cursor += kPtchSize;
        } else if (size == 0) {
            // A zero size would leave the cursor in place and loop forever.
            return false;
        } else {
            cursor += size;
        }
    }
    return false;
}

std::unique_ptr<Patch> Parse(std::unique_ptr<StreamBuffer> buffer, std::string* message)
{
    std::string local;
    std::string* text = message ? message : &local;
    text->clear();
    if (!buffer)
        return nullptr;
    std::unique_ptr<Patch> patch;
    uint64_t ptch = 0;
    if (FindChunkOf(*buffer, 0, Tag("PTCH"), kPtchSize, &ptch))
        patch = ParseChunked(buffer, ptch, text);
    else
        patch = ParseLegacy(buffer, text);
    if (!patch && text->empty())
        *text = "Unknown patch type!";
    return patch;
}

bool Apply(const uint8_t* patch, uint32_t patchSize, uint8_t* newBytes, uint32_t newSize,
           const uint8_t* oldBytes, uint32_t oldSize)
{
    std::string message;
    auto parsed = Parse(StreamBuffer::FromMemory(patch, patchSize), &message);
    // The argument order changes here: this function takes the new buffer first, the method takes
    // the old one first. The patch bytes are borrowed, so they must stay valid until this call
    // ends.
    return parsed && parsed->Apply(oldBytes, oldSize, newBytes, newSize);
}

} // namespace Kestrave::Patch
