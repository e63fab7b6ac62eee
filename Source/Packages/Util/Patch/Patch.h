// Patch appliers: turn an old version of a file and a patch into the new version.
//
// Two patch formats are read: the chunked format ("v2patch": a "PTCH" header, an "MD5_" chunk
// and an "XFRM" transform chunk) and the older fixed-header format ("legacy", 24 header bytes).
// Their transforms are a binary difference ("BSDP"), the same difference packed ("BSD0") or a
// copy ("COPY"; "CPOG" in the older format). Every reader stays inside the patch it is given and
// every writer inside the new buffer; parsing reports through its message, applying fails with
// false (transform errors with error 1006, category 4, on the thread's error stack).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Kestrave::Patch {

// A patch-format tag as it is stored: its four characters in file order, read little-endian.
constexpr uint32_t Tag(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
           uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

constexpr int32_t kErrorPatchInvalid = 1006;
constexpr int32_t kErrorCategory = 4;

// Abstract input of a patch.
class IStream
{
public:
    virtual ~IStream() = default;
    virtual uint32_t GetSize() = 0;
    virtual bool Read(uint64_t offset, void* buffer, uint32_t length) = 0;
};

// Size 0; every read fails. The source of memory-backed buffers.
class NullStream final : public IStream
{
public:
    uint32_t GetSize() override { return 0; }
    bool Read(uint64_t, void*, uint32_t) override { return false; }
    static NullStream& Instance();
};

// The bytes of a patch, pulled from their stream on demand up to the highest offset asked for.
class StreamBuffer
{
public:
    // Over a stream (not owned; it must outlive the buffer): an owned buffer of its size.
    static std::unique_ptr<StreamBuffer> FromStream(IStream* source);
    // Over caller memory, which must outlive the buffer; nothing is copied.
    static std::unique_ptr<StreamBuffer> FromMemory(const void* data, uint32_t size);
    ~StreamBuffer();
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    uint32_t Size() const { return m_Size; }
    // The bytes [offset, offset + length), pulled first; null when they pass the size or the
    // stream fails.
    const uint8_t* Data(uint64_t offset, uint64_t length);
    // The little-endian 32-bit value at the offset; false when it is not there.
    bool ReadU32(uint64_t offset, uint32_t* value);

private:
    StreamBuffer() = default;

    uint32_t m_Filled = 0;
    uint8_t* m_Buffer = nullptr;
    uint32_t m_Size = 0;
    bool m_Owns = false;
    IStream* m_Source = nullptr;
};

// A parsed patch.
class Patch
{
public:
    virtual ~Patch() = default;
    virtual uint32_t GetSizeBefore() = 0;
    virtual uint32_t GetSizeAfter() = 0;
    virtual uint32_t GetTransformType() = 0;
    virtual const char* GetTypeName() = 0;
    virtual bool GetTransformData(const uint8_t** data, uint32_t* length) = 0;
    virtual uint32_t GetHeaderSize() = 0;
    // Writes the new file into newBytes, which holds newLength bytes.
    virtual bool Apply(const uint8_t* oldBytes, uint32_t oldLength, uint8_t* newBytes,
                       uint32_t newLength) = 0;
    // True when the old bytes are the ones the patch was made from; otherwise the message says why.
    virtual bool Verify(const uint8_t* oldBytes, uint32_t length, std::string* message) = 0;
};

// Chunked format ("v2patch").
class V2Patch final : public Patch
{
public:
    V2Patch(std::unique_ptr<StreamBuffer> buffer, uint64_t ptch, uint64_t md5, uint64_t xfrm);
    uint32_t GetSizeBefore() override;
    uint32_t GetSizeAfter() override;
    uint32_t GetTransformType() override;
    const char* GetTypeName() override { return "v2patch"; }
    bool GetTransformData(const uint8_t** data, uint32_t* length) override;
    uint32_t GetHeaderSize() override { return uint32_t(m_HeaderSize); }
    bool Apply(const uint8_t* oldBytes, uint32_t oldLength, uint8_t* newBytes,
               uint32_t newLength) override;
    bool Verify(const uint8_t* oldBytes, uint32_t length, std::string* message) override;

private:
    uint64_t m_PtchPosition;
    uint64_t m_MD5Position;
    uint64_t m_XfrmPosition;
    uint64_t m_HeaderSize;
    std::unique_ptr<StreamBuffer> m_Buffer;
};

// Older fixed-header format ("legacy").
class LegacyPatch final : public Patch
{
public:
    static constexpr uint32_t kHeaderSize = 24;

    LegacyPatch(std::unique_ptr<StreamBuffer> buffer, uint32_t transform, uint32_t crc,
                uint32_t sizeBefore, uint32_t sizeAfter);
    uint32_t GetSizeBefore() override { return m_SizeBefore; }
    uint32_t GetSizeAfter() override { return m_SizeAfter; }
    uint32_t GetTransformType() override { return m_Transform; }
    const char* GetTypeName() override { return "legacy"; }
    bool GetTransformData(const uint8_t** data, uint32_t* length) override;
    uint32_t GetHeaderSize() override { return kHeaderSize; }
    bool Apply(const uint8_t* oldBytes, uint32_t oldLength, uint8_t* newBytes,
               uint32_t newLength) override;
    bool Verify(const uint8_t* oldBytes, uint32_t length, std::string* message) override;

private:
    uint32_t m_Transform; // 0 for the accepted type 8, which has no transform
    uint32_t m_CRC;
    uint32_t m_SizeBefore;
    uint32_t m_SizeAfter;
    std::unique_ptr<StreamBuffer> m_Buffer;
};

// Walks chunk headers {tag, size} from start: the wanted tag ends the walk at its header, "PTCH"
// is stepped over as 16 bytes, any other chunk by its size; a size of 0, or a header that does not
// fit before the end, ends it without result.
bool FindChunk(StreamBuffer& buffer, uint64_t start, uint32_t tag, uint64_t* position);

// Tries the chunked format, then the older one. On failure the buffer is released and the message
// tells why.
std::unique_ptr<Patch> Parse(std::unique_ptr<StreamBuffer> buffer, std::string* message);

// Parses the patch from memory and applies it.
bool Apply(const uint8_t* patch, uint32_t patchSize, uint8_t* newBytes, uint32_t newSize,
           const uint8_t* oldBytes, uint32_t oldSize);

// Applies a chunked patch's "XFRM" chunk (header included).
bool ApplyTransform(const uint8_t* chunk, uint32_t chunkSize, uint8_t* newBytes, uint32_t newSize,
                    const uint8_t* oldBytes, uint32_t oldSize);

// The binary difference: a 32-byte header ("BSDIFF40"; control block length, diff block length
// and new size in the low 4 bytes of three 8-byte slots), the control block of triples {copy x,
// extra y, old step z}, the diff block and the extra block. Every number is 32-bit
// sign-magnitude. Succeeds only when the three blocks are used up exactly.
bool ApplyBSDiff(const uint8_t* difference, uint32_t length, uint8_t* newBytes, uint32_t newSize,
                 const uint8_t* oldBytes, uint32_t oldSize);
// The same over the packed form; the unpacked size counts skippedHeader bytes in front.
bool ApplyPackedBSDiff(const uint8_t* packed, uint32_t length, uint8_t* newBytes, uint32_t newSize,
                       const uint8_t* oldBytes, uint32_t oldSize, uint32_t skippedHeader = 0);
// Unpacks the packed form: a 32-bit unpacked size, then codes: bit 7 set, (byte & 0x7F) + 1
// literal bytes follow; bit 7 clear, (byte & 0x7F) + 1 zero bytes. *length is the packed length
// on entry and the unpacked length (size - skippedHeader) on return. The bytes come from the core
// heap (release with Kestrave::Memory::Free); null on failure.
uint8_t* UnpackPatch(const uint8_t* packed, uint32_t* length, uint32_t skippedHeader);

} // namespace Kestrave::Patch
