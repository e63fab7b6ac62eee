// The maker's public key of keys.log: the file named by $VELLICOR_PUBLIC_KEY, else the key built
// into the program (the build's setting in KeySettings.h).
#include "Encryption/Encryption.h"

#include <cstdlib>

#include "KeySettings.h"
#include "Platform/Posix/WholeIO.h"

namespace Vellicor::Encryption {
namespace {

// A public key, in DER or PEM, is a few hundred bytes; anything far larger is not one.
constexpr size_t k_largestKeyFile = 64 * 1024;

bool ReadKeyFile(const char* path, std::string* out, std::string* failure)
{
    std::string reason;
    switch (Platform::Posix::ReadSmallFile(path, k_largestKeyFile, out, &reason)) {
    case Platform::Posix::SmallFile::Read:
        return true;
    case Platform::Posix::SmallFile::Missing:
        break;
    case Platform::Posix::SmallFile::Refused:
        if (reason.rfind("larger than", 0) == 0) {
            *failure = std::string("the public key file is too large: ") + path;
            return false;
        }
        break;
    }
    *failure = std::string("cannot read the public key file ") + path;
    return false;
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
        if (!KeyWithinBounds(*publicKey)) {
            publicKey->clear();
            *failure = std::string("the public key in ") + path +
                       " is not of 2048 to 16384 bits with an exponent below 2^32";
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
