// The stored form of a file on the streaming servers, made from its bytes: blocks of md5Size bytes,
// each followed by the 32 hexadecimal digits of its MD5 (the last block may be short), cut into
// pieces of splitSize data bytes that are served as "<path>.0", "<path>.1" ... The transport
// tests serve it from a loopback server, the transport fuzz target from its fake server; the
// transport benchmark writes it to files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Packages/Util/MD5.h"

namespace StreamingTest {

// The blocks with their digests, in one string (md5Size 1 or more).
inline std::string StoredForm(const std::string& data, int32_t md5Size)
{
    std::string stored;
    stored.reserve(data.size() + (data.size() / md5Size + 1) * 32);
    for (size_t at = 0; at < data.size(); at += md5Size) {
        const size_t length = std::min(data.size() - at, static_cast<size_t>(md5Size));
        char digits[33];
        Kestrave::Util::MD5Digest sum =
            Kestrave::Util::MD5::Digest(data.data() + at, static_cast<int32_t>(length));
        Kestrave::Util::MD5ToString(sum.bytes, digits, sizeof(digits));
        stored.append(data, at, length);
        stored += digits;
    }
    return stored;
}

inline std::vector<std::string> StoredPieces(const std::string& data, int32_t md5Size,
                                             int32_t splitSize)
{
    const std::string stored = StoredForm(data, md5Size);
    const size_t piece = splitSize + (splitSize / md5Size) * 32;
    std::vector<std::string> pieces;
    for (size_t at = 0; at < stored.size(); at += piece)
        pieces.push_back(stored.substr(at, piece));
    return pieces;
}

} // namespace StreamingTest
