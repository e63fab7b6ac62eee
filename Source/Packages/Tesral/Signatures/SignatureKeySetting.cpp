// The library's signature key setting: the public key that archive checks use when the caller
// passes none, the built-in key until it is set. Kept under the globals mutex.
#include <vector>

#include "Kestrave/Lock.h"
#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/TesralGlobals.h"

namespace {

struct SignatureKey
{
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
};

SignatureKey& Setting()
{
    using namespace Kestrave::Tesral::Format;
    static SignatureKey key{{kPublicModulus, kPublicModulus + kPublicModulusSize},
                            {kPublicExponent, kPublicExponent + kPublicExponentSize}};
    return key;
}

} // namespace

void SFileSetSignatureKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                          uint32_t exponentLength)
{
    using namespace Kestrave::Tesral::Format;
    Kestrave::Lock::AutoLock lock(SFileGetGlobalsMutex());
    SignatureKey& key = Setting();
    if (modulus == nullptr && exponent == nullptr) {
        key.modulus.assign(kPublicModulus, kPublicModulus + kPublicModulusSize);
        key.exponent.assign(kPublicExponent, kPublicExponent + kPublicExponentSize);
        return;
    }
    key.modulus.assign(modulus, modulus + (modulus ? modulusLength : 0));
    key.exponent.assign(exponent, exponent + (exponent ? exponentLength : 0));
}

void SFileGetSignatureKey(std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent)
{
    Kestrave::Lock::AutoLock lock(SFileGetGlobalsMutex());
    *modulus = Setting().modulus;
    *exponent = Setting().exponent;
}
