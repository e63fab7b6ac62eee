// keys.log: the launcher's preference dump, encrypted so that only the maker can read it.
//
//   offset  size  content
//   0       4     length L of the RSA block, unsigned 32-bit, little-endian
//   4       L     the 16-byte keys.log key, RSAES-OAEP-SHA1-encrypted to the maker's public key
//   4 + L   rest  the dump and one NUL byte, AES-128-CBC-encrypted with the keys.log key, zero IV,
//                 PKCS#7 padding (a multiple of 16 bytes)
//
// The keys.log key is 16 random bytes, new for every file.
#pragma once

#include <string>

#include "MessageReporter.h"

namespace Vellicor::KeysLog {

// The file's bytes for the dump under the given key and DER RSAPublicKey; false when the key is
// not ExpectedKeyLength() bytes or the public key does not decode.
bool Compose(const std::string& dump, const std::string& key, const std::string& publicKey,
             std::string* bytes);

// Encrypts the dump under a fresh random key to the maker's public key and writes the file
// (created or truncated). A public key that does not decode or a failed write sends a warning and
// leaves no file behind; the result is whether the file was written.
bool Write(const MessageReporter& reporter, const std::string& dump, const std::string& path);

// The registry phase of a run: the dump of the launcher's preferences (Registry::GatherDump)
// written to the path as above.
bool Gather(const MessageReporter& reporter, const std::string& path);

} // namespace Vellicor::KeysLog
