// Fuzz target of the dictionary codec's decoder over a fixed 64 KiB room; a decoded result must
// not claim more than the room.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Packages/Tesral/Codecs/SComp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr uint32_t kRoom = 65536;
    static std::vector<uint8_t> out(kRoom);
    // The input is copied so that a read past its end lands outside an exact-size block.
    std::vector<uint8_t> stream(data, data + size);
    uint32_t length = kRoom;
    if (System_SComp::ExplodePKWare(out.data(), &length, stream.data(), uint32_t(stream.size())) &&
        length > kRoom)
        std::abort();
    return 0;
}
