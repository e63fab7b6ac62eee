// keys.log: composing its layout and writing it with a fresh random key.
#include "KeysLog/KeysLog.h"

#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>

#include "Encryption/Encryption.h"
#include "Platform/Posix/OwnFile.h"
#include "Platform/Posix/WholeIO.h"
#include "Registry/Registry.h"

namespace Vellicor::KeysLog {
namespace {

// Overwrites the characters before clearing, because clear() alone only resets the length and
// leaves the old contents in the buffer.
void Wipe(std::string* text)
{
    CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(text->data()), text->size());
    text->clear();
}

// AutoSeededRandomPool throws when the system's random source fails, and that becomes false here.
// The key may then already have its full length in zero bytes, so a caller must not use it after
// false.
bool RandomKey(std::string* key)
{
    try {
        CryptoPP::AutoSeededRandomPool rng;
        key->assign(Encryption::ExpectedKeyLength(), '\0');
        rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(key->data()), key->size());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

bool Compose(const std::string& dump, const std::string& key, const std::string& publicKey,
             std::string* bytes)
{
    if (!bytes || key.size() != Encryption::ExpectedKeyLength())
        return false;
    const std::string rsa = Encryption::RsaEncrypt(publicKey, key);
    // An empty block counts as a failed encryption, and the upper bound keeps the cast to the
    // 32-bit length field lossless.
    if (rsa.empty() || rsa.size() > UINT32_MAX)
        return false;
    const std::string aes = Encryption::AesEncrypt(key, dump);
    if (aes.empty())
        return false;
    const uint32_t length = static_cast<uint32_t>(rsa.size());
    // The output is touched only after both encryptions have succeeded, so a false result leaves
    // the caller's text as it was.
    bytes->clear();
    bytes->reserve(4 + rsa.size() + aes.size());
    // Lowest byte first, whatever the machine's byte order: a block of 256 bytes (0x00000100)
    // gives 00 01 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        *bytes += static_cast<char>((length >> shift) & 0xFF);
    *bytes += rsa;
    *bytes += aes;
    return true;
}

bool Write(const MessageReporter& reporter, const std::string& dump, const std::string& path)
{
    std::string publicKey;
    std::string failure;
    if (!Encryption::MakersPublicKey(&publicKey, &failure)) {
        reporter.SendFormat(Warning, "keys.log is not written: %s", failure.c_str());
        return false;
    }
    std::string key;
    std::string bytes;
    // The && keeps Compose from running with a key that was not filled.
    const bool composed = RandomKey(&key) && Compose(dump, key, publicKey, &bytes);
    // Comes before the test so that the key is wiped on success and on failure alike.
    Wipe(&key);
    if (!composed) {
        reporter.Send(Warning, "keys.log is not written: its encryption failed");
        return false;
    }

    // A new file of the run's own: never written through a link or into a file planted there.
    const int fd = Platform::Posix::CreateOwnFile(path.c_str(), 0600);
    if (fd < 0) {
        reporter.SendFormat(Warning, "Failed to write %s", path.c_str());
        return false;
    }
    const bool written = Platform::Posix::WriteWhole(fd, bytes.data(), bytes.size());
    // close() stands first so that the descriptor is released even after a failed write. Its own
    // error counts too, since a delayed write error may show up only there.
    if (close(fd) != 0 || !written) {
        reporter.SendFormat(Warning, "Failed to write %s", path.c_str());
        // A partial file could not be read by anyone; nothing stays behind.
        unlink(path.c_str());
        return false;
    }
    return true;
}

bool Gather(const MessageReporter& reporter, const std::string& path)
{
    std::string dump = Registry::GatherDump(reporter);
    // The result is held back so that the plain dump is wiped whether or not the write succeeded.
    const bool written = Write(reporter, dump, path);
    Wipe(&dump);
    return written;
}

} // namespace Vellicor::KeysLog
