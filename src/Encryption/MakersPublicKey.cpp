// The maker's public key of keys.log: the file named by $VELLICOR_PUBLIC_KEY, else the key built
// into the program (the build's setting in KeySettings.h).
#include "Encryption/Encryption.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "KeySettings.h"

namespace Vellicor::Encryption {
namespace {

// A public key, in DER or PEM, is a few hundred bytes; anything far larger is not one.
constexpr off_t k_largestKeyFile = 64 * 1024;

bool ReadKeyFile(const char* path, std::string* out, std::string* failure)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        *failure = std::string("cannot read the public key file ") + path;
        return false;
    }
    if (st.st_size > k_largestKeyFile) {
        *failure = std::string("the public key file is too large: ") + path;
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    out->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
        *failure = std::string("cannot read the public key file ") + path;
        return false;
    }
    return true;
}

} // namespace

bool MakersPublicKey(std::string* publicKey, std::string* failure)
{
    std::string ignored;
    if (!failure)
        failure = &ignored;
    if (!publicKey) {
        *failure = "no place for the public key";
        return false;
    }
    const char* path = getenv(k_publicKeyVariable);
    if (path && *path) {
        std::string bytes;
        if (!ReadKeyFile(path, &bytes, failure))
            return false;
        if (!ToRsaPublicKey(bytes, publicKey)) {
            *failure = std::string("the public key in ") + path + " does not decode";
            return false;
        }
        return true;
    }
    publicKey->assign(reinterpret_cast<const char*>(KeySettings::k_publicKey),
                      KeySettings::k_publicKeyLength);
    if (!DecodesAsPublicKey(*publicKey, nullptr)) {
        *failure = "the built-in public key does not decode";
        return false;
    }
    return true;
}

} // namespace Vellicor::Encryption
