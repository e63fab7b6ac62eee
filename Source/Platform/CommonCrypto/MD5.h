// MD5 digests: the stand-in for the platform's one-shot digest call, computed with Crypto++.
#pragma once

#include <cstdint>

namespace Platform::CommonCrypto {

constexpr uint32_t k_MD5DigestLength = 16;

// The MD5 digest of `length` bytes at `data` (a null pointer counts as no bytes). Uses no heap.
void MD5(const void* data, uint64_t length, uint8_t digest[k_MD5DigestLength]);

} // namespace Platform::CommonCrypto
