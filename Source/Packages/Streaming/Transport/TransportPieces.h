// The piece arithmetic of the transport: which pieces, and which stored bytes of each, cover a
// logical byte range of a file stored in digest-checked blocks, and the check of one stored block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Packages/Streaming/Manifests/ManifestItems.h"

namespace Kestrave::Streaming::Transport {

constexpr int32_t k_DigestChars = 32;

struct PieceRequest
{
    std::string m_Name;
    int64_t m_First; // first and last stored byte within the piece, inclusive
    int64_t m_Last;
    int32_t m_Count; // logical bytes of the wanted range that the piece delivers
    int64_t m_Total; // stored bytes of the whole piece, -1 when the file's size does not say
};

// The pieces of (offset, count) of a file of logical size fileSize; skip receives the bytes of
// the first piece's stripped data before the wanted ones. Without a transport item one request of
// the path itself. False for a stored form that cannot be cut (md5size <= 0, splitsize <= 0 or no
// whole multiple of md5size) or an empty range.
bool PlanPieces(const Manifests::TransportItem* transport, const std::string& path,
                int64_t fileSize, int64_t offset, int32_t count, std::vector<PieceRequest>& out,
                int32_t& skip);

// True when the stored block (its data, then the 32 hexadecimal characters of its MD5; length
// bytes in all) holds data whose digest is the one written after it; false for a block with no
// data.
bool StoredBlockMatches(const char* block, size_t length);

} // namespace Kestrave::Streaming::Transport
