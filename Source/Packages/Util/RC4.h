// RC4 stream cipher over a caller-owned state.
//
// Encryption and decryption are the same operation; the state carries over between Crypt calls.
// A key length of 0 (or a null key) leaves the identity permutation.
#pragma once

#include <cstdint>

namespace Kestrave::Util {

struct RC4
{
    uint8_t S[256]; // permutation
    uint8_t i;
    uint8_t j;

    static void Init(RC4* state, const uint8_t* key, uint32_t keyLength);
    // XORs the buffer with the next bytes of the key stream; nothing for a length of 0 or less.
    static void Crypt(RC4* state, uint8_t* buffer, int32_t length);
};

} // namespace Kestrave::Util
