// Reading of dotted version texts such as "1.2.3.4": the numbers are read the way a scan with
// "%d.%d.%d.%d" reads them, but a number outside the int range counts as not read.
#pragma once

#include <cstdint>

namespace System_Version {

// Reads up to count numbers separated by single '.' characters from the start of the text (each
// number may have leading white space and a sign, as "%d" accepts). Returns how many were read;
// out receives them in order, the others stay as they were.
int32_t ScanDottedNumbers(const char* text, int32_t* out, int32_t count);

} // namespace System_Version
