// Word cipher: each word is combined with the key and a running value; both step after every word
// from the plain word, so encryption and decryption walk the same sequence.
#include "Packages/Tesral/Format/Cipher.h"

#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Util/ByteOrder.h"

namespace Kestrave::Tesral {
namespace {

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
        const uint32_t in = Kestrave::Util::LoadLE32(p);
        const uint32_t out = in ^ (key + running);
        Kestrave::Util::StoreLE32(p, out);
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
