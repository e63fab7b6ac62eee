// Internal helper of the block hashes (MD5, SHA-1): feeds bytes through a 64-byte block buffer.
#pragma once

#include <cstdint>
#include <cstring>

namespace Kestrave::Util::System_Hash {

// Appends length bytes to the pending block of which index bytes are filled: every completed
// block, first the pending one and then whole blocks straight from the input, goes to transform;
// the rest stays pending in buffer.
template <typename State, typename Transform>
void FeedBlocks(State* state, uint8_t (&buffer)[64], uint32_t index, const uint8_t* input,
                uint32_t length, Transform transform)
{
    uint32_t used = 0;
    const uint32_t partLength = 64 - index;
    if (length >= partLength) {
        std::memcpy(buffer + index, input, partLength);
        transform(state, buffer);
        for (used = partLength; length - used >= 64; used += 64)
            transform(state, input + used);
        index = 0;
    }
    std::memcpy(buffer + index, input + used, length - used);
}

} // namespace Kestrave::Util::System_Hash
