// The operating-system version record: kernel release numbers, product name and build, and whether
// the machine is 64-bit.
#pragma once

#include <cstdint>

namespace Kestrave::System {

struct OSVersion
{
    int32_t major;
    int32_t minor;
    int32_t bugFix;
    int32_t reserved1;     // set to 0
    int32_t reserved2;     // set to 0
    char build[32];        // at most 31 characters kept
    char productName[128]; // at most 127 characters kept
    bool is64Bit;
};

// Fills the record; nothing for a null record. Missing facts are 0 or "".
void GetOSVersion(OSVersion* out);

} // namespace Kestrave::System
