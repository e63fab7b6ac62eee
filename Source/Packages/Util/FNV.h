// FNV hashes in 32 and 64 bits, FNV-1 (multiply, then XOR) and FNV-1a (XOR, then multiply).
//
// Byte forms take the data and a length (a negative length or null data hashes nothing); string
// forms hash the bytes before the terminator (a null text hashes nothing). Forms without a start
// value start from the offset basis. The NoCase forms hash toupper() of each byte (ASCII).
//
// A char pointer with a seed selects the string form: pass byte data as const void* or uint8_t*.
#pragma once

#include <cstdint>

namespace Kestrave::Util {

constexpr uint32_t kFNV32OffsetBasis = 0x811c9dc5u;
constexpr uint32_t kFNV32Prime = 16777619u;
constexpr uint64_t kFNV64OffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFNV64Prime = 0x100000001b3ull;

uint32_t FNV1_32(const void* data, int32_t length, uint32_t seed);
uint32_t FNV1_32(const char* text, uint32_t seed);

uint32_t FNV1a_32(const void* data, int32_t length, uint32_t seed);
uint32_t FNV1a_32(const char* text, uint32_t seed);
uint32_t FNV1a_32(const void* data, int32_t length);
// A text with an int is ambiguous between the seeded string form and the byte form.
uint32_t FNV1a_32(const char* text, int32_t) = delete;
uint32_t FNV1a32NoCase(const void* data, int32_t length);

uint64_t FNV1a_64(const void* data, int32_t length, uint64_t seed);
uint64_t FNV1a_64(const char* text, uint64_t seed);
uint64_t FNV1a_64(const void* data, int32_t length);
uint64_t FNV1a_64(const char* text, int32_t) = delete;
uint64_t FNV1a_64(const char* text);
uint64_t FNV1a64NoCase(const void* data, int32_t length);
uint64_t FNV1a64NoCase(const char* text);

} // namespace Kestrave::Util
