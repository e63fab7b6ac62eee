// The stored form of a HET or BET: the plain common header, then the table data, compressed with
// zlib when that is shorter and encrypted under the table side's key.

#include "Packages/Tesral/Codecs/SComp.h"
#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/Format/Cipher.h"
#include "Packages/Tesral/Format/HetBet.h"

namespace System_SFile {

// Converts table data to and from its stored form, a plain 12-byte header followed by an encrypted
// body. Encoding compresses first and encrypts last, and decoding undoes these in reverse. No flag
// records the compression: the header carries the full data size, and a body shorter than that is
// taken as compressed.
bool ParseTableHeader(const uint8_t* buffer, size_t size, TableHeader* out)
{
    if (size < kTableHeaderSize)
        return false;
    out->signature = LoadLE32(buffer);
    out->version = LoadLE32(buffer + 4);
    out->uncompressedSize = LoadLE32(buffer + 8);
    return true;
}

void WriteTableHeader(const TableHeader& header, uint8_t out[kTableHeaderSize])
{
    StoreLE32(out, header.signature);
    StoreLE32(out + 4, header.version);
    StoreLE32(out + 8, header.uncompressedSize);
}

std::vector<uint8_t> EncodeStoredTable(uint32_t signature, const std::vector<uint8_t>& data,
                                       bool compress, uint32_t key)
{
    std::vector<uint8_t> stored(kTableHeaderSize + data.size());
    WriteTableHeader({signature, 1, uint32_t(data.size())}, stored.data());
    uint32_t length = uint32_t(data.size());
    CopyBytes(stored.data() + kTableHeaderSize, data.data(), data.size());
    if (compress && length > 0) {
        const System_SComp::MethodPair zlib[] = {{System_SComp::kTypeZlib, 0}};
        bool needsChecksum = false;
        // The length goes in as the room available and comes back as the compressed size; a
        // failure resets it to the full size.
        if (!System_SComp::Compress(stored.data() + kTableHeaderSize, &length, &needsChecksum,
                                    data.data(), uint32_t(data.size()), 1, zlib))
            length = uint32_t(data.size());
        // A body of full length is read back as plain data, so the original bytes are restored
        // over whatever the compressor wrote.
        if (length == data.size())
            CopyBytes(stored.data() + kTableHeaderSize, data.data(), data.size());
    }
    stored.resize(kTableHeaderSize + length);
    // Encrypts the final length, after the resize, because the reader decrypts exactly the bytes
    // that are stored.
    Kestrave::Tesral::EncryptBlock(stored.data() + kTableHeaderSize, length, key);
    return stored;
}

bool DecodeStoredTable(const uint8_t* stored, size_t size, uint32_t signature, uint32_t key,
                       std::vector<uint8_t>* data, bool* wasCompressed)
{
    TableHeader header{};
    if (!ParseTableHeader(stored, size, &header) || header.signature != signature)
        return false;
    // Cannot go below zero, as ParseTableHeader has refused anything shorter than the header.
    const uint64_t storedLength = size - kTableHeaderSize;
    const uint64_t fullLength = header.uncompressedSize;
    // The full length comes from the stored header, so it is checked against the stored length
    // before that much memory is allocated.
    if (storedLength > fullLength || storedLength > UINT32_MAX ||
        !InflatesWithinBound(storedLength, fullLength))
        return false;
    // Decryption works in place and the input is const, so it runs on a copy.
    std::vector<uint8_t> body(stored + kTableHeaderSize, stored + size);
    Kestrave::Tesral::DecryptBlock(body.data(), uint32_t(storedLength), key);
    *wasCompressed = storedLength != fullLength;
    // With 100 stored bytes and a full size of 400 the body is inflated; with 400 and 400 it is
    // handed over as it is.
    if (!*wasCompressed) {
        *data = std::move(body);
        return true;
    }
    std::vector<uint8_t> full(fullLength);
    uint32_t length = uint32_t(fullLength);
    // Inflating to fewer bytes than the header promises is also a failure, and *data then stays as
    // it was.
    if (!System_SComp::Decompress(full.data(), &length, body.data(), uint32_t(storedLength)) ||
        length != fullLength)
        return false;
    *data = std::move(full);
    return true;
}

} // namespace System_SFile
