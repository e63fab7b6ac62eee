// Inputs shared by the dispatcher's and the dictionary codec's tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace TesralTest {

enum class Kind
{
    Random,        // bytes drawn from a small alphabet: compressible, no zero runs
    Text,          // words and line breaks
    ZeroHeavy,     // zero runs of every length between short literal stretches
    Incompressible // uniform random bytes
};

inline const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Random:
        return "random";
    case Kind::Text:
        return "text";
    case Kind::ZeroHeavy:
        return "zero-heavy";
    default:
        return "incompressible";
    }
}

inline std::vector<uint8_t> MakeInput(Kind kind, size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> out;
    out.reserve(size);
    static const char* words[] = {"archive ", "member ", "sector ", "table ", "hash\n",
                                  "the ",     "of ",     "block ",  "zlib ",  "name "};
    while (out.size() < size) {
        switch (kind) {
        case Kind::Random:
            out.push_back(uint8_t('a' + random() % 6));
            break;
        case Kind::Text:
            for (const char* w = words[random() % 10]; *w && out.size() < size; ++w)
                out.push_back(uint8_t(*w));
            break;
        case Kind::ZeroHeavy: {
            const size_t zeros = random() % 300;
            for (size_t n = 0; n < zeros && out.size() < size; ++n)
                out.push_back(0);
            const size_t literals = random() % 140;
            for (size_t n = 0; n < literals && out.size() < size; ++n)
                out.push_back(uint8_t(1 + random() % 255));
            break;
        }
        case Kind::Incompressible:
            out.push_back(uint8_t(random()));
            break;
        }
    }
    return out;
}

constexpr Kind kKinds[] = {Kind::Random, Kind::Text, Kind::ZeroHeavy, Kind::Incompressible};

} // namespace TesralTest
