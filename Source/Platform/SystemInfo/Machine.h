// Facts about the machine: its network name and the maker's identification of the hardware.
#pragma once

#include <cstddef>

namespace Platform::SystemInfo {

// The host name (gethostname); false when it is empty or does not fit.
bool GetMachineName(char* out, size_t size);

// The hardware model and the system vendor from the firmware tables (DMI product_name and
// sys_vendor); false when the machine does not publish them.
bool GetHardwareModel(char* out, size_t size);
bool GetSystemVendor(char* out, size_t size);

} // namespace Platform::SystemInfo
