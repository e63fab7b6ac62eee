// Piece arithmetic and digest stripping of the stored form.
#include "Packages/Streaming/Transport/TransportPieces.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Packages/Util/MD5.h"

namespace Kestrave::Streaming::Transport {

// Maps a logical byte range onto the stored form, where each run of data is followed by its MD5
// text, and checks single stored blocks. The planner widens the range to whole blocks, since a
// digest can only be checked over its full block, then cuts it at piece boundaries. The caller
// drops skip bytes from the first piece's stripped data to reach the wanted offset.
bool PlanPieces(const Manifests::TransportItem* transport, const std::string& path,
                int64_t fileSize, int64_t offset, int32_t count, std::vector<PieceRequest>& out,
                int32_t& skip)
{
    out.clear();
    skip = 0;
    if (count <= 0 || offset < 0)
        return false;
    if (!transport) {
        out.push_back({path, offset, offset + count - 1, count, fileSize > 0 ? fileSize : -1});
        return true;
    }
    const int64_t m = transport->m_Md5Size;
    const int64_t s = transport->m_SplitSize;
    if (m <= 0 || s <= 0 || s % m != 0)
        return false;
    const int64_t block = m + k_DigestChars;
    const int64_t piece = s + (s / m) * k_DigestChars;
    skip = static_cast<int32_t>(offset % m);
    const int64_t start = (offset / m) * block;
    // Rounds the end up to a block boundary: with m 100, s 200, offset 250 and count 100, x is
    // 449, last 399 and end 399 + 4 * 32 = 527, while start is 264, so piece 1 is read whole with
    // skip 50.
    const int64_t x = offset + count + m - 1;
    int64_t last = x - (x % m) - 1;
    if (fileSize - 1 < last)
        last = fileSize - 1;
    const int64_t end = last + (x / m) * k_DigestChars;
    if (end < start)
        return false;
    // The stored form of the whole file, which the last piece ends.
    const int64_t storedSize =
        fileSize > 0 ? fileSize + (fileSize + m - 1) / m * k_DigestChars : -1;
    int64_t assigned = 0;
    for (int64_t n = start / piece; n <= end / piece; ++n) {
        const int64_t first = n == start / piece ? start % piece : 0;
        const int64_t lastByte = n == end / piece ? end % piece : piece - 1;
        const int64_t stored = lastByte - first + 1;
        // Rounds up because a short final block still carries a full digest: 184 stored bytes in
        // blocks of 132 make 2 blocks and 120 data bytes.
        const int64_t blocks = (stored + block - 1) / block;
        const int64_t stripped = stored - blocks * k_DigestChars - (assigned == 0 ? skip : 0);
        const int64_t delivers =
            std::max<int64_t>(0, std::min<int64_t>(count - assigned, stripped));
        char name[1100];
        snprintf(name, sizeof(name), "%s.%d", path.c_str(), static_cast<int32_t>(n));
        const int64_t total = storedSize < 0 ? -1 : std::min(piece, storedSize - n * piece);
        out.push_back({name, first, lastByte, static_cast<int32_t>(delivers), total});
        assigned += delivers;
    }
    return true;
}

bool StoredBlockMatches(const char* block, size_t length)
{
    if (length <= static_cast<size_t>(k_DigestChars))
        return false;
    length -= k_DigestChars;
    const Kestrave::Util::MD5Digest actual =
        Kestrave::Util::MD5::Digest(block, static_cast<int32_t>(length));
    // Copied out to be terminated, as the digest in the block has no terminator of its own.
    char digits[k_DigestChars + 1];
    memcpy(digits, block + length, k_DigestChars);
    digits[k_DigestChars] = '\0';
    uint8_t expected[Kestrave::Util::MD5::SIZE];
    Kestrave::Util::MD5FromString(expected, digits);
    return memcmp(expected, actual.bytes, sizeof(expected)) == 0;
}

} // namespace Kestrave::Streaming::Transport
