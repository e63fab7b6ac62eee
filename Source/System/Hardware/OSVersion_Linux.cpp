// The operating-system version record on Linux: uname numbers, the product texts of the system
// version list or os-release, and the 64-bit flag.
#include <cstring>

#include "Platform/SystemInfo/OperatingSystem.h"
#include "System/Hardware/OSVersion.h"

namespace Kestrave::System {

void GetOSVersion(OSVersion* out)
{
    if (!out)
        return;
    out->major = 0;
    out->minor = 0;
    out->bugFix = 0;
    out->reserved1 = 0;
    out->reserved2 = 0;
    out->build[0] = '\0';
    out->productName[0] = '\0';
    Platform::SystemInfo::GetKernelVersion(&out->major, &out->minor, &out->bugFix);
    out->is64Bit = Platform::SystemInfo::Is64BitMachine();
    Platform::SystemInfo::GetProductInfo(out->productName, sizeof out->productName, out->build,
                                         sizeof out->build);
}

} // namespace Kestrave::System
