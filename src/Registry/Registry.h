// The launcher's preference reader. The launcher keeps its settings in its preference domain
// "net.orvanto" under key names that mirror a registry path; this module forms those key names,
// reads string, integer and data values (decrypting the launcher's encrypted ones), lists every
// stored value and writes the text dump of the listing that goes into keys.log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MessageReporter.h"

namespace Vellicor::Registry {

// The launcher's preference domain.
inline constexpr const char* k_domain = "net.orvanto";
// The registry-style prefix that key names lose.
inline constexpr const char* k_keyPrefix = "Software/Kestrave Entertainment/Orvanto/";
// Where the launcher keeps the encrypted key of its cache database.
inline constexpr const char* k_encryptionKeyPath =
    "Software\\Kestrave Entertainment\\Orvanto\\EncryptionKey";
inline constexpr const char* k_cacheDatabaseName = "CacheDatabase";

// Value kinds of a listing.
enum ValueKind
{
    k_kindUnknown = 0,
    k_kindString = 1,
    k_kindBinary = 2,
    k_kindInteger = 3,
};

struct KeyValue
{
    std::string m_name;
    int m_kind = k_kindUnknown;
};

// One entry of a listing.
struct KeyRecord
{
    std::string m_path; // the key path; empty for every entry on this platform
    std::vector<KeyValue> m_values;
};

// ---- Key names

// The preference key of a registry-style path and value name: the name alone for an empty path,
// else path '\' name (no separator added when the path ends in '\' or '/'); every '\' becomes '/';
// a leading k_keyPrefix is removed.
std::string KeyName(const std::string& path, const std::string& name);
// The spellings of that key that a read tries, in order: the bytes read as UTF-8, then read as
// Latin-1 (written as UTF-8). One spelling when both are equal; only the Latin-1 one when the
// bytes are not valid UTF-8.
std::vector<std::string> KeyNames(const std::string& path, const std::string& name);
// True when the bytes are strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUTF8(const std::string& bytes);

// ---- Reads (each synchronises the domain first and tries the spellings in order)

// A data value; with decrypt, the value decrypted (a value that does not decrypt is not read).
bool ReadBinary(const std::string& path, const std::string& name, std::vector<uint8_t>& out,
                bool decrypt);
// A number: an integer, or a real truncated toward zero.
bool ReadInt(const std::string& path, const std::string& name, int64_t& out);
// Without decrypt a string value; with decrypt a data value decrypted into text.
bool ReadString(const std::string& path, const std::string& name, std::string& out, bool decrypt);
// Appends one record per stored value of the domain, in file order, with an empty path, the key
// as its value's name and the value's kind. The path is not used.
void ListKeys(const std::string& path, std::vector<KeyRecord>& out);

// The domain's file read again when it changed since the kept copy was made.
void Synchronize();
// The same reads and listing in the kept copy, without synchronising first: for a caller that
// has just synchronised and reads many values of that one state of the file (the dump).
bool ReadKeptBinary(const std::string& path, const std::string& name, std::vector<uint8_t>& out,
                    bool decrypt);
bool ReadKeptInt(const std::string& path, const std::string& name, int64_t& out);
bool ReadKeptString(const std::string& path, const std::string& name, std::string& out,
                    bool decrypt);
void ListKeptKeys(const std::string& path, std::vector<KeyRecord>& out);

// ---- Decryption of the launcher's values

// Status of the cryptographic steps: 0 is success.
enum CryptoStatus
{
    k_cryptoOk = 0,
    k_cryptoFailed = 1,      // the cryptographic operation failed (bad length, bad padding, ...)
    k_cryptoNotAttached = 2, // the module handle is not attached
    k_cryptoBadArgument = 3, // a null argument
};

inline constexpr size_t k_passPhraseLength = 16;
inline constexpr size_t k_derivedKeyLength = 16;
inline constexpr unsigned k_derivationIterations = 1000;

// The handle of the attached cryptographic module.
struct CryptoModule
{
    bool m_attached = false;
};

// A key made by DeriveKey; FreeKey wipes it.
struct DerivedKey
{
    uint8_t m_bytes[k_derivedKeyLength] = {};
    bool m_valid = false;
};

int AttachCSP(CryptoModule* module);
void DetachCSP(CryptoModule* module);
// The pass phrase: the build's 16-byte constant with the first n bytes of the login name
// exclusive-ored into its bytes 0 to n-1 (n the name's length, at most 16).
void MakePassPhrase(const char* loginName, uint8_t passPhrase[k_passPhraseLength]);
// PBKDF2 with HMAC-SHA1, 1000 iterations and the build's 8-byte salt: a 128-bit AES key.
int DeriveKey(const CryptoModule& module, const uint8_t passPhrase[k_passPhraseLength],
              DerivedKey* key);
void FreeKey(DerivedKey* key);
// AES-128-CBC with a zero IV and PKCS#7 padding, the whole input at once.
int Decrypt(const CryptoModule& module, const DerivedKey& key, const std::vector<uint8_t>& cipher,
            std::vector<uint8_t>* plain);
// The steps above for one value, under the current user's login name.
bool DecryptValue(const std::string& cipher, std::vector<uint8_t>* plain);

// ---- The dump

// One line per value of the listing, in order (see RegistryDump.cpp for the line forms), read
// from one state of the domain's file (synchronised once).
std::string DumpValues(const std::vector<KeyRecord>& records);
// The whole dump of keys.log: the decrypted cache-database key in hexadecimal (or the warning
// "Failed to read desired registry value"), then the dump of the domain's listing; the whole of
// it from one state of the domain's file.
std::string GatherDump(const MessageReporter& reporter);

} // namespace Vellicor::Registry
