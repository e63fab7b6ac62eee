// Internal helper of the block hashes (MD5, SHA-1): feeds bytes through a 64-byte block buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Kestrave::Util::System_Hash {

// Appends length bytes to the pending block of which index bytes are filled. Completed blocks go
// to blocks(state, data, count): first the pending one, then every whole block straight from the
// input in one call, so that a transform keeps its state in registers across a long input. The
// rest stays pending in buffer.
template <typename State, typename Blocks>
void FeedBlocks(State* state, uint8_t (&buffer)[64], uint32_t index, const uint8_t* input,
                uint32_t length, Blocks blocks)
{
    if (index != 0) {
        const uint32_t partLength = 64 - index;
        if (length < partLength) {
            std::memcpy(buffer + index, input, length);
            return;
        }
        std::memcpy(buffer + index, input, partLength);
        blocks(state, buffer, 1);
        input += partLength;
        length -= partLength;
    }
    const size_t whole = length / 64;
    if (whole != 0)
        blocks(state, input, whole);
    std::memcpy(buffer, input + whole * 64, length % 64);
}

} // namespace Kestrave::Util::System_Hash
