// The member bytes of the archive writer child, computed the same way by the tests.
#pragma once

#include <cstdint>
#include <string>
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

// The bytes of generation `generation` of a member: they begin with "<name>:<generation>:", so a
// reader can tell which member and generation it holds, and their size moves with the generation.
inline std::vector<uint8_t> GenerationBytes(const std::string& name, uint32_t generation)
{
    const std::string head = name + ":" + std::to_string(generation) + ":";
    std::vector<uint8_t> data(head.begin(), head.end());
    data.resize(6000 + 500 * (generation % 3));
    uint32_t state = generation * 2654435761u + uint32_t(name.back());
    for (size_t i = head.size(); i < data.size(); ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = uint8_t((state >> 16) & (i % 3 ? 0xFF : 0x1F));
    }
    return data;
}
