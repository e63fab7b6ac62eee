// MD5 message digest (RFC 1321) and the text form of a 16-byte digest.
//
// The digest guards file and archive integrity and names shared-memory objects. A context is
// caller-owned: Init, any number of Updates, Final. Splitting the input across Updates in any way
// gives the same digest as one call. Null data or text counts as empty; a negative length hashes
// nothing.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrave::Util {

// A digest returned by value.
struct MD5Digest
{
    uint8_t bytes[16];

    bool operator==(const MD5Digest& other) const = default;
};

struct MD5
{
    static constexpr uint32_t SIZE = 16;

    uint32_t count[2];  // message length in bits, low word first
    uint32_t state[4];  // chaining values
    uint8_t buffer[64]; // pending input of an unfinished block

    static void Init(MD5* context);
    static void Update(MD5* context, const void* data, uint32_t length);
    static void UpdateString(MD5* context, const char* text);
    // Pads, appends the length and writes the digest; the context is wiped afterwards.
    static void Final(MD5* context, uint8_t digest[SIZE]);

    static void Compute(uint8_t digest[SIZE], const void* data, int32_t length);
    static void Compute(uint8_t digest[SIZE], const char* text);
    static void Compute(uint8_t digest[SIZE], const std::string& text);

    static MD5Digest Digest(const void* data, int32_t length);
    static MD5Digest Digest(const char* text);
};

// Writes the 32 upper-case hexadecimal digits of the digest (high nibble first) and a terminator.
// False, with nothing written, when the buffer holds fewer than 33 characters.
bool MD5ToString(const uint8_t digest[MD5::SIZE], char* buffer, int32_t size);

// Reads 32 hexadecimal digits of either case into the digest; a character that is not a digit
// counts as 0, and so does every digit missing after the terminator. A null text leaves the digest
// untouched. Returns the digest buffer.
uint8_t* MD5FromString(uint8_t digest[MD5::SIZE], const char* text);

} // namespace Kestrave::Util
