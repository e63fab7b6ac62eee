// Incompressible and log-like test contents (see Noise.h).
#include "Noise.h"

namespace TestCollector {

std::string Noise(size_t size, uint64_t seed)
{
    std::string data(size, '\0');
    // The added 1 keeps seed 0 from starting at state 0, which the shifts and XORs below would
    // never leave.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        data[i] = static_cast<char>(x >> 56);
    }
    return data;
}

std::string LogLines(size_t size, unsigned seed)
{
    std::string data;
    for (unsigned line = 0; data.size() < size; ++line)
        data += std::to_string(seed) + " " + std::to_string(line) + " frame " +
                std::to_string((seed * 31 + line * 17) % 997) + " ms\n";
    // Whole lines are appended until the size is reached, so this cut may leave the last line
    // without its end.
    data.resize(size);
    return data;
}

} // namespace TestCollector
