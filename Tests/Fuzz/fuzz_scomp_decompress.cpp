// Fuzz target of the compression dispatcher's decoder: the first two bytes give the room (up to
// 64 KiB), the rest is the unit. Every outcome must stay inside the room and the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Packages/Tesral/Codecs/SComp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t room = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    std::vector<uint8_t> unit(data + 2, data + size);
    std::vector<uint8_t> out(room ? room : 1);
    uint32_t length = room;
    if (System_SComp::Decompress(out.data(), &length, unit.data(), uint32_t(unit.size())) &&
        length > room)
        std::abort();
    // In place: the unit at the start of a buffer of the room's size.
    if (!unit.empty() && unit.size() <= room) {
        std::memcpy(out.data(), unit.data(), unit.size());
        length = room;
        if (System_SComp::Decompress(out.data(), &length, out.data(), uint32_t(unit.size())) &&
            length > room)
            std::abort();
    }
    return 0;
}
