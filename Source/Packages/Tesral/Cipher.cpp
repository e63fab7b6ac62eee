// Word cipher: each word is combined with the key and a running value; both step after every word
// from the plain word, so encryption and decryption walk the same sequence.
#include "Packages/Tesral/Cipher.h"

#include <cstring>

#include "Packages/Tesral/FormatConstants.h"

namespace Kestrave::Tesral {
namespace {

uint32_t LoadWord(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreWord(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

template <bool Decrypt> void Transform(void* words, uint32_t length, uint32_t key)
{
    if (!words)
        return;
    const uint32_t* row =
        Format::kCipherTable.data() + Format::kCipherRow * Format::kCipherRowWords;
    auto* p = static_cast<uint8_t*>(words);
    uint32_t running = Format::kRunningStart;
    for (uint32_t n = length / 4; n > 0; --n, p += 4) {
        running += row[key & 0xFF];
        const uint32_t in = LoadWord(p);
        const uint32_t out = in ^ (key + running);
        StoreWord(p, out);
        const uint32_t plain = Decrypt ? out : in;
        key = ((~key << 21) + Format::kKeyAddend) | (key >> 11);
        running = plain + running * 33 + 3;
    }
}

} // namespace

void DecryptBlock(void* words, uint32_t length, uint32_t key)
{
    Transform<true>(words, length, key);
}

void EncryptBlock(void* words, uint32_t length, uint32_t key)
{
    Transform<false>(words, length, key);
}

} // namespace Kestrave::Tesral
