// RC4 key schedule and key stream.
#include "Packages/Util/RC4.h"

#include <utility>

namespace Kestrave::Util {

// Init shuffles the identity permutation with the key, and Crypt keeps shuffling it while XORing
// one selected entry into each byte. Init must run first, and decryption needs a fresh Init with
// the same key.
void RC4::Init(RC4* state, const uint8_t* key, uint32_t keyLength)
{
    for (int n = 0; n < 256; ++n)
        state->S[n] = static_cast<uint8_t>(n);
    state->i = 0;
    state->j = 0;
    if (!key || keyLength == 0)
        return;

    uint8_t j = 0;
    for (uint32_t n = 0; n < 256; ++n) {
        // The byte cast wraps j at 256. With key {1, 2}, j becomes 1, then 1 + 0 + 2 = 3.
        j = static_cast<uint8_t>(j + state->S[n] + key[n % keyLength]);
        std::swap(state->S[n], state->S[j]);
    }
}

void RC4::Crypt(RC4* state, uint8_t* buffer, int32_t length)
{
    if (!state || !buffer || length <= 0)
        return;
    uint8_t i = state->i;
    uint8_t j = state->j;
    uint8_t* S = state->S;
    for (int32_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + S[i]);
        std::swap(S[i], S[j]);
        buffer[n] ^= S[static_cast<uint8_t>(S[i] + S[j])];
    }
    state->i = i;
    state->j = j;
}

} // namespace Kestrave::Util
