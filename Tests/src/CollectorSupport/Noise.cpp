// Incompressible test contents (see Noise.h).
#include "Noise.h"

namespace TestCollector {

std::string Noise(size_t size, uint64_t seed)
{
    std::string data(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        data[i] = static_cast<char>(x >> 56);
    }
    return data;
}

} // namespace TestCollector
