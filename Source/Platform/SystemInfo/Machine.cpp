// Machine facts: host name and the firmware's product identification.
#include "Platform/SystemInfo/Machine.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Platform/SystemInfo/TextFiles.h"

namespace Platform::SystemInfo {

// Copies the host name whole or not at all: a name that would not fit with its terminator leaves
// out as "" and gives false, so no caller sees a shortened name.
bool GetMachineName(char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    // Zero-filled, and gethostname is given one byte less, so the text stays terminated even if
    // the call cuts a long name.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0] || strlen(name) >= size)
        return false;
    memcpy(out, name, strlen(name) + 1);
    return true;
}

bool GetHardwareModel(char* out, size_t size)
{
    return ReadFirstLine("/sys/devices/virtual/dmi/id/product_name", out, size);
}

bool GetSystemVendor(char* out, size_t size)
{
    return ReadFirstLine("/sys/devices/virtual/dmi/id/sys_vendor", out, size);
}

} // namespace Platform::SystemInfo
