// Hexadecimal digits: upper-case digit characters and the value of a digit character.
#pragma once

#include <cstdint>

namespace Kestrave::Util {

// The digit's value for '0'-'9', 'A'-'F' and 'a'-'f'; 0 for every other character.
int32_t HexDigitValue(int32_t character);

// The upper-case digit of the value's low 4 bits.
char HexDigitChar(uint32_t value);

} // namespace Kestrave::Util
