// Hexadecimal digit tables.
#include "Packages/Util/Hex.h"

#include <array>
#include <cstddef>

namespace Kestrave::Util {
namespace {

// Converts between hexadecimal digits and their values through tables, the reverse one built at
// compile time.
constexpr char kDigits[] = "0123456789ABCDEF";

constexpr std::array<uint8_t, 256> MakeValueTable()
{
    // Entries start at 0 and only digits are filled in, so a result of 0 means either '0' or no
    // digit at all.
    std::array<uint8_t, 256> table{};
    for (int c = '0'; c <= '9'; ++c)
        table[c] = uint8_t(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        table[c] = uint8_t(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        table[c] = uint8_t(c - 'a' + 10);
    return table;
}

constexpr std::array<uint8_t, 256> kValues = MakeValueTable();

} // namespace

int32_t HexDigitValue(int32_t character)
{
    if (character < 0 || character > 255)
        return 0;
    return kValues[static_cast<size_t>(character)];
}

char HexDigitChar(uint32_t value)
{
    return kDigits[value & 0xF];
}

} // namespace Kestrave::Util
