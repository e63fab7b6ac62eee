// Fuzz harness of the decryption of the launcher's encrypted preference values. The input is a
// login name, a NUL, then the encrypted value (without a NUL the whole input is the value, under
// an empty login name). The key is derived from the login name as the collector derives it; a value
// that decrypts is a whole number of blocks and the text is that less 1 to 16 padding bytes.
#include <cstring>

#include "FuzzSupport.h"
#include "Registry/Registry.h"

namespace {

namespace Registry = Vellicor::Registry;

// The key of the login name; the last one is kept, since deriving it is the slow step.
const Registry::DerivedKey& KeyOf(const Registry::CryptoModule& module, const std::string& login)
{
    static std::string keptLogin;
    static Registry::DerivedKey kept;
    if (!kept.m_valid || login != keptLogin) {
        uint8_t passPhrase[Registry::k_passPhraseLength];
        Registry::MakePassPhrase(login.c_str(), passPhrase);
        FUZZ_CHECK(Registry::DeriveKey(module, passPhrase, &kept) == Registry::k_cryptoOk);
        keptLogin = login;
    }
    return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    const std::string login = nul ? FuzzSupport::Text(data, nul - data) : std::string();
    const uint8_t* cipherStart = nul ? nul + 1 : data;
    const std::vector<uint8_t> cipher(cipherStart, data + size);

    Registry::CryptoModule module;
    FUZZ_CHECK(Registry::AttachCSP(&module) == Registry::k_cryptoOk);
    std::vector<uint8_t> plain;
    const int status = Registry::Decrypt(module, KeyOf(module, login), cipher, &plain);
    FUZZ_CHECK(status == Registry::k_cryptoOk || status == Registry::k_cryptoFailed);
    if (status == Registry::k_cryptoOk) {
        FUZZ_CHECK(!cipher.empty() && cipher.size() % 16 == 0);
        FUZZ_CHECK(plain.size() < cipher.size() && cipher.size() - plain.size() <= 16);
    }
    Registry::DetachCSP(&module);
    return 0;
}
