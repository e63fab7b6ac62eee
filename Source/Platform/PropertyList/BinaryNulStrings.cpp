// ASCII strings of a binary list that hold a NUL byte, read whole. libplist keeps an ASCII string
// object only up to its first NUL, but a UTF-16 one at its full length; such objects are therefore
// written again as UTF-16 behind the list's objects, and a new offset table points at them.
#include <cstring>
#include <string>
#include <vector>

#include "Platform/PropertyList/ListBounds.h"

namespace Platform::PropertyList {
namespace {

constexpr size_t k_Header = 8;
constexpr size_t k_Trailer = 32;
constexpr unsigned k_AsciiString = 0x5;

void PutNumber(std::string* out, uint64_t value, unsigned size)
{
    for (int shift = int(size) * 8 - 8; shift >= 0; shift -= 8)
        out->push_back(static_cast<char>(value >> shift));
}

// The ASCII text of the string object at the offset when it holds a NUL byte (and nothing but
// ASCII, which UTF-16 units carry unchanged); false for any other object.
bool NulHoldingAscii(const uint8_t* bytes, uint64_t offset, uint64_t table, const uint8_t** text,
                     uint64_t* count)
{
    if (offset < k_Header || offset >= table || bytes[offset] >> 4 != k_AsciiString)
        return false;
    uint64_t start = offset + 1;
    *count = bytes[offset] & 0xF;
    if (*count == 0xF) {
        const unsigned marker = start < table ? bytes[start] : 0;
        const unsigned size = 1u << (marker & 0x3);
        if (marker >> 4 != 0x1 || (marker & 0xF) > 3 || size > table - start - 1)
            return false;
        *count = ReadBigEndian(bytes + start + 1, size);
        start += 1 + size;
    }
    if (*count > table - start)
        return false;
    *text = bytes + start;
    if (!std::memchr(*text, '\0', *count))
        return false;
    for (uint64_t i = 0; i < *count; ++i)
        if ((*text)[i] >= 0x80)
            return false;
    return true;
}

} // namespace

bool WidenNulStrings(const uint8_t* bytes, size_t length, std::string* out)
{
    // The trailer was checked by BinaryWithinBounds.
    const uint8_t* trailer = bytes + length - k_Trailer;
    const unsigned offsetSize = trailer[6];
    const uint64_t count = ReadBigEndian(trailer + 8, 8);
    const uint64_t table = ReadBigEndian(trailer + 24, 8);
    std::vector<uint64_t> offsets(count);
    std::string added;
    const uint64_t end = length - k_Trailer;
    for (uint64_t i = 0; i < count; ++i) {
        offsets[i] = ReadBigEndian(bytes + table + i * offsetSize, offsetSize);
        const uint8_t* text = nullptr;
        uint64_t units = 0;
        if (!NulHoldingAscii(bytes, offsets[i], table, &text, &units))
            continue;
        offsets[i] = end + added.size();
        if (units < 0xF) {
            added.push_back(static_cast<char>(0x60 | units));
        } else {
            added.push_back(static_cast<char>(0x6F));
            added.push_back(static_cast<char>(0x13));
            PutNumber(&added, units, 8);
        }
        for (uint64_t u = 0; u < units; ++u) {
            added.push_back('\0');
            added.push_back(static_cast<char>(text[u]));
        }
    }
    if (added.empty())
        return false;
    // The objects, the old table and trailer left in place, the UTF-16 strings, then a table
    // wide enough for the new offsets and a trailer that points at it.
    const uint64_t newTable = end + added.size();
    unsigned newOffsetSize = 1;
    while (newOffsetSize < 8 && newTable >> (8 * newOffsetSize) != 0)
        ++newOffsetSize;
    out->assign(reinterpret_cast<const char*>(bytes), end);
    *out += added;
    for (const uint64_t offset : offsets)
        PutNumber(out, offset, newOffsetSize);
    out->append(6, '\0');
    out->push_back(static_cast<char>(newOffsetSize));
    out->push_back(static_cast<char>(trailer[7]));
    out->append(reinterpret_cast<const char*>(trailer + 8), 16); // object count and top object
    PutNumber(out, newTable, 8);
    return true;
}

} // namespace Platform::PropertyList
