// The member bytes of the archive writer child, computed the same way by the tests.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> WriterChildBytes(uint32_t seed)
{
    std::vector<uint8_t> data(40000 + seed * 1000);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < data.size(); ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = uint8_t((state >> 16) & ((i / 4096) % 2 ? 0xFF : 0x0F));
    }
    return data;
}
