// MD5 over Crypto++'s digest class, whose state lives inside the object (no heap use).
#include "Platform/CommonCrypto/MD5.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

namespace Platform::CommonCrypto {

void MD5(const void* data, uint64_t length, uint8_t digest[k_MD5DigestLength])
{
    if (digest == nullptr) {
        return;
    }
    CryptoPP::Weak::MD5 hash;
    if (data != nullptr) {
        hash.Update(static_cast<const CryptoPP::byte*>(data), static_cast<size_t>(length));
    }
    hash.Final(digest);
}

} // namespace Platform::CommonCrypto
