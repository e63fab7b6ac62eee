// Compression dispatcher of the archive library: the one entry to its codecs.
//
// Compress tries a list of methods on a buffer and keeps the shortest result, marked by a leading
// type byte; Decompress undoes a result by that byte. A unit whose stored length equals its full
// length is stored raw and carries no type byte. Failures return false with the reason on the
// calling thread's error stack (category 4). Reentrant; each thread has its own zlib arena.
#pragma once

#include <cstdint>

namespace System_SComp {

// Type bytes.
constexpr uint8_t kTypeZlib = 0x02;
constexpr uint8_t kTypePKWare = 0x08;
constexpr uint8_t kTypeLzma = 0x12;
constexpr uint8_t kTypeSparse = 0x20;
constexpr uint8_t kTypeSparseZlib = 0x22;

// Archive library error codes used here.
constexpr int32_t kErrorInvalidParameter = 87;
constexpr int32_t kErrorCodecDisabled = 18;
constexpr int32_t kErrorFileInvalid = 1006;
constexpr int32_t kErrorCategory = 4;

// One entry of a method list. The level matters only to zlib: 1 = level 9, 2 = level 1, any other
// value zlib's default level.
struct MethodPair
{
    uint8_t type;
    uint8_t level;
};

// Compresses source into dest, which must offer at least sourceSize bytes (*destSize on entry).
// On return *destSize is the result's length and *needsChecksum is false only for a zlib result.
// A result no shorter than the source is the source itself, untyped. dest may equal or overlap
// source. False only for a refused type (0x12 with error 18, any unknown type with the type as the
// error code); dest is then undefined.
bool Compress(void* dest, uint32_t* destSize, bool* needsChecksum, const void* source,
              uint32_t sourceSize, uint32_t count, const MethodPair* list);

// Decodes source into dest; *destSize is the room on entry and the decoded length on return. A
// source as long as the room is copied as it stands. dest may equal or overlap source.
bool Decompress(void* dest, uint32_t* destSize, const void* source, uint32_t sourceLength);

// Codecs. A compressor gets the room in *outLength; on success it holds the result's length, and
// a compressor that cannot do better leaves it unchanged. The status value is not used.
using Compressor = bool (*)(void* out, uint32_t* outLength, const void* in, uint32_t inLength,
                            int32_t* status, int32_t level);

bool CompressSparse(void* out, uint32_t* outLength, const void* in, uint32_t inLength,
                    int32_t* status, int32_t level);
bool CompressZlib(void* out, uint32_t* outLength, const void* in, uint32_t inLength,
                  int32_t* status, int32_t level);
// Never compresses: the output length stays at the input length, so it never wins.
bool CompressPKWare(void* out, uint32_t* outLength, const void* in, uint32_t inLength,
                    int32_t* status, int32_t level);

// Decoders: *outLength is the room on entry and the decoded length on success. Every decoder
// stays inside its input and its room. ExplodePKWare pushes the reason of a failure (error 1006
// for damaged data, 87 for a null argument).
bool DecompressSparse(void* out, uint32_t* outLength, const void* in, uint32_t inLength);
bool DecompressZlib(void* out, uint32_t* outLength, const void* in, uint32_t inLength);
bool ExplodePKWare(void* out, uint32_t* outLength, const void* in, uint32_t inLength);

struct CompressorEntry
{
    uint8_t type;
    Compressor function;
};

extern const CompressorEntry s_compressors[3];

} // namespace System_SComp
