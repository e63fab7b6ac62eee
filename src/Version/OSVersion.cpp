// The running operating system's version record and text, and the 64-bit processor test.
#include "Platform/SystemInfo/OperatingSystem.h"
#include "System/String/String.h"
#include "Version/PlatformVersion.h"
#include "Version/VersionRecord.h"

namespace Vellicor {

// Each default-constructed record asks the kernel once and puts the three numbers in p0 to p2,
// while p3 to p5 stay 0. The version text builds a new record per call, so a failed query still
// gives a text, "Linux 0.0.0".
OSVersionRecord::OSVersionRecord() : m_kind(4)
{
    int32_t major = 0, minor = 0, patch = 0;
    if (Platform::SystemInfo::GetKernelVersion(&major, &minor, &patch)) {
        m_version.m_parts[0] = major;
        m_version.m_parts[1] = minor;
        m_version.m_parts[2] = patch;
    }
}

std::string GetOSVersionString()
{
    const OSVersionRecord system;
    char text[1024];
    Kestrave::String::Format(text, "Linux %d.%d.%d", system.m_version.m_parts[0],
                             system.m_version.m_parts[1], system.m_version.m_parts[2]);
    return text;
}

bool IsProcessor64Bit()
{
    return Platform::SystemInfo::Is64BitMachine();
}

} // namespace Vellicor
