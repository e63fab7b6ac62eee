// Tool of authenticate_vs_sha1sum.sh:
//   make PATH   writes a 256 MiB archive (one stored member of noise) signed with a key made by
//               Crypto++ now, and the public key to PATH.key (little-endian modulus, then the
//               4-byte exponent)
//   auth PATH   checks the archive with SFileAuthenticateArchiveWithKey and PATH.key; exit 0 when
//               the result is 5
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchArchive.h"
#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/Signatures/SFileAuthenticate.h"
#include "Packages/Tesral/Signatures/SSignature.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/Util/SHA1.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Makes a signed archive and its key file, or checks such a pair, in separate runs that share only
// the files on disk. Make builds the whole archive in memory, hashes it, signs the digest and
// appends the signature block, then saves the archive and the public key beside it. Authenticate
// loads that key and hands it to the library together with the opened archive. Both sides rely on
// the same key layout, kKeyBytes of modulus followed by four exponent bytes.
constexpr uint64_t kMemberSize = uint64_t(256) << 20;
constexpr char kName[] = "bench\\signed.bin";
constexpr uint32_t kKeyBytes = 256;

// GetByte counts from the least significant byte and yields zero past the number's end, so the
// result is padded to size: 65537 in 4 bytes becomes 01 00 01 00. A number longer than size would
// lose its high bytes.
Bytes LittleEndian(const CryptoPP::Integer& value, size_t size)
{
    Bytes bytes(size);
    for (size_t n = 0; n < size; ++n)
        bytes[n] = value.GetByte(n);
    return bytes;
}

bool Save(const std::string& path, const Bytes& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Closing flushes what is still buffered and can fail itself, so its result counts too; it
    // stands first so that the file is closed even after a short write.
    return std::fclose(file) == 0 && ok;
}

bool Load(const std::string& path, Bytes* out)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    std::fseek(file, 0, SEEK_END);
    out->resize(size_t(std::ftell(file)));
    std::fseek(file, 0, SEEK_SET);
    const bool ok = std::fread(out->data(), 1, out->size(), file) == out->size();
    std::fclose(file);
    return ok;
}

// The member: pseudo-random words.
Bytes Archive()
{
    Bytes member(kMemberSize);
    // The fixed seed gives the same member in every run; the key and signature are what change.
    std::mt19937_64 random(0xA5);
    for (uint64_t at = 0; at + 8 <= member.size(); at += 8) {
        const uint64_t word = random();
        std::memcpy(member.data() + at, &word, 8);
    }
    System_SFile::BlockEntry block = {};
    block.sizealloc = int64_t(kMemberSize);
    block.size = kMemberSize;
    block.flags = System_SFile::TSR_FILE_EXISTS;
    return TesralBench::SingleMemberStorage(member, kName, block, 3);
}

int Make(const std::string& path)
{
    CryptoPP::AutoSeededRandomPool random;
    CryptoPP::InvertibleRSAFunction key;
    key.Initialize(random, kKeyBytes * 8, 65537);
    const Bytes modulus = LittleEndian(key.GetModulus(), kKeyBytes);
    const Bytes privateExponent = LittleEndian(key.GetPrivateExponent(), kKeyBytes);
    const Bytes publicExponent = LittleEndian(key.GetPublicExponent(), 4);

    Bytes storage = Archive();
    uint8_t digest[Kestrave::Util::SHA1::SIZE];
    // The digest covers header, member and tables, 512 + 268435456 + 64 + 16 = 268436048 bytes, so
    // it must be taken before the signature is appended. The length is passed as int32_t, which
    // keeps the archive below 2 GiB.
    Kestrave::Util::SHA1::Compute(digest, storage.data(), int32_t(storage.size()));
    Bytes block(kKeyBytes + 4);
    if (!System_SSignature::SSignatureSign(digest, modulus.data(), kKeyBytes,
                                           privateExponent.data(), kKeyBytes, publicExponent.data(),
                                           4, block.data()))
        return 1;
    // The header's archiveSize32 was set before this, so the block lies past the archive's
    // recorded end.
    storage.insert(storage.end(), block.begin(), block.end());
    Bytes publicKey = modulus;
    publicKey.insert(publicKey.end(), publicExponent.begin(), publicExponent.end());
    return Save(path, storage) && Save(path + ".key", publicKey) ? 0 : 1;
}

int Authenticate(const std::string& path)
{
    Bytes key;
    if (!Load(path + ".key", &key) || key.size() != kKeyBytes + 4)
        return 1;
    SFileDisableRepair(true);
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive))
        return 1;
    // Starts at a value other than the authentic one, since this result alone decides the exit
    // code after the call.
    uint32_t result = 0;
    SFileAuthenticateArchiveWithKey(archive, &result, key.data(), kKeyBytes, key.data() + kKeyBytes,
                                    4, "");
    SFileCloseArchive(archive);
    if (result != SFILE_AUTH_AUTHENTIC)
        std::fprintf(stderr, "authenticate: result %u\n", result);
    return result == SFILE_AUTH_AUTHENTIC ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "make") == 0)
        return Make(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "auth") == 0)
        return Authenticate(argv[2]);
    std::fprintf(stderr, "usage: %s make|auth PATH\n", argv[0]);
    return 2;
}
