// SHA-1 message digest (FIPS 180-1).
//
// Same usage as MD5: a caller-owned context, Init, Updates in any split, Final. The 20-byte digest
// is big-endian. Null data or text counts as empty; a negative length hashes nothing.
#pragma once

#include <cstdint>

namespace Kestrave::Util {

struct SHA1
{
    static constexpr uint32_t SIZE = 20;

    uint64_t count;     // message length in bits
    uint32_t state[5];  // chaining values
    uint8_t buffer[64]; // pending input of an unfinished block

    static void Init(SHA1* context);
    static void Update(SHA1* context, const void* data, uint32_t length);
    static void UpdateString(SHA1* context, const char* text);
    // Pads, appends the length and writes the digest; the context is wiped afterwards.
    static void Final(SHA1* context, uint8_t digest[SIZE]);

    static void Compute(uint8_t digest[SIZE], const void* data, int32_t length);
    static void Compute(uint8_t digest[SIZE], const char* text);
};

} // namespace Kestrave::Util
