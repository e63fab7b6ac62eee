// Operating-system facts: uname, the system version list or os-release, 64-bit detection.
#include "Platform/SystemInfo/OperatingSystem.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstring>
#include <string>

#include "Platform/Folders/Folders.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Platform/SystemInfo/Processor.h"
#include "Platform/SystemInfo/TextFiles.h"

namespace Platform::SystemInfo {
namespace {

// Unlike the all-or-nothing getters, this one shortens: "Linux" into a buffer of 4 becomes "Lin"
// plus the terminator. A null or zero-sized buffer is skipped, which lets callers pass null for a
// value they don't want.
void PutBounded(char* out, size_t size, const std::string& text)
{
    if (!out || size == 0)
        return;
    size_t n = text.size() < size ? text.size() : size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Undoes the shell-style quoting that os-release values may carry.
std::string Unquote(const std::string& raw)
{
    std::string value;
    // Holds the quote character that is open, or 0 outside quotes. The other kind of quote inside
    // an open pair is plain text, so "it's" in double quotes keeps its apostrophe.
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (!quote && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote && c == quote) {
            // A closing quote only ends the quoted run; text behind it is still appended, as a
            // shell joins adjacent pieces.
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
            // Outside single quotes a backslash yields the next character literally, so \" gives a
            // quote without closing the run. A backslash at the very end has nothing to escape and
            // is kept by the last branch.
            value += raw[++i];
        } else {
            value += c;
        }
    }
    return value;
}

} // namespace

bool ParseReleaseNumbers(const char* release, int32_t* major, int32_t* minor, int32_t* patch)
{
    int32_t numbers[3] = {0, 0, 0};
    const char* p = release ? release : "";
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    // "6.1.0-18-amd64" gives 6, 1, 0 and stops at the '-'; "6.1" stops after the second number and
    // leaves the third 0.
    for (int i = 0; i < 3; ++i) {
        int64_t n = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            // Caps the value at nine digits so that it fits int32_t; further digits are still
            // consumed, so the check for '.' below looks behind the whole number.
            if (n < 100000000)
                n = n * 10 + (*p - '0');
            ++p;
        }
        numbers[i] = static_cast<int32_t>(n);
        // A dot counts as a separator only with a digit behind it, so "5.x" ends after 5.
        if (*p != '.' || !isdigit(static_cast<unsigned char>(p[1])))
            break;
        ++p;
    }
    if (major)
        *major = numbers[0];
    if (minor)
        *minor = numbers[1];
    if (patch)
        *patch = numbers[2];
    return true;
}

bool GetKernelVersion(int32_t* major, int32_t* minor, int32_t* patch)
{
    struct utsname names;
    if (uname(&names) != 0)
        return false;
    return ParseReleaseNumbers(names.release, major, minor, patch);
}

bool GetMachineArchitecture(char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    // Cleared before the call, so each failure below leaves "" in a usable buffer.
    out[0] = '\0';
    struct utsname names;
    if (uname(&names) != 0 || !names.machine[0] || strlen(names.machine) >= size)
        return false;
    memcpy(out, names.machine, strlen(names.machine) + 1);
    return true;
}

bool ParseOsRelease(const char* text, char* name, size_t nameSize, char* build, size_t buildSize)
{
    // Both buffers are emptied first, so a key absent from the text leaves "" and not old
    // contents.
    PutBounded(name, nameSize, "");
    PutBounded(build, buildSize, "");
    if (!text)
        return false;
    std::string all = text;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(start, end - start);
        // For a last line without '\n', end is the text's size, so start passes it and the loop
        // ends.
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        // The test for '=' comes first: it drops empty lines before line[0] is looked at.
        if (eq == std::string::npos || line[0] == '#')
            continue;
        std::string key = line.substr(0, eq);
        // Keys must match exactly, and a key that occurs twice leaves its last value in the
        // buffer.
        if (key == "PRETTY_NAME")
            PutBounded(name, nameSize, Unquote(line.substr(eq + 1)));
        else if (key == "VERSION_ID")
            PutBounded(build, buildSize, Unquote(line.substr(eq + 1)));
    }
    return true;
}

bool GetProductInfo(char* name, size_t nameSize, char* build, size_t buildSize)
{
    PutBounded(name, nameSize, "");
    PutBounded(build, buildSize, "");
    char listPath[1024];
    PropertyList::Value list;
    // Once the property list has been read it decides alone: a missing key leaves "" and
    // os-release is not consulted to fill the gap.
    if (Folders::ResolveSystemPath("/System/Library/CoreServices/SystemVersion.plist", listPath,
                                   sizeof listPath) &&
        PropertyList::ReadFile(listPath, &list)) {
        const char* productName = list.FindString("ProductName");
        const char* productBuild = list.FindString("ProductBuildVersion");
        PutBounded(name, nameSize, productName ? productName : "");
        PutBounded(build, buildSize, productBuild ? productBuild : "");
        return true;
    }
    std::string text;
    // The second path is tried only when the first cannot be read.
    if (ReadTextFile("/etc/os-release", &text, 65536) ||
        ReadTextFile("/usr/lib/os-release", &text, 65536))
        return ParseOsRelease(text.c_str(), name, nameSize, build, buildSize);
    return false;
}

bool Is64BitMachine()
{
#if defined(__x86_64__) || defined(__i386__)
    // Asks the processor itself, so a 32-bit kernel on a 64-bit processor still gives true; the
    // architecture name is used on x86 only when cpuid fails.
    CpuIdentity identity;
    if (GetCpuIdentity(&identity))
        return identity.longMode;
#endif
    char machine[65];
    if (!GetMachineArchitecture(machine, sizeof machine))
        return false;
    size_t n = strlen(machine);
    // "x86_64" and "aarch64" pass, "armv7l" does not; the length test keeps the pointer from going
    // before the start of a one-letter name.
    return n >= 2 && strcmp(machine + n - 2, "64") == 0;
}

} // namespace Platform::SystemInfo
