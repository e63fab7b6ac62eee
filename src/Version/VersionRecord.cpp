// Six-part version records: parsing, order and text forms.
#include "Version/VersionRecord.h"

#include <cstdarg>

#include "Shared/Version/ScanNumbers.h"
#include "System/String/String.h"

namespace Vellicor {
namespace {

// The order of comparison: p3 counts least.
constexpr int kOrder[6] = {0, 1, 2, 4, 5, 3};

// The attribute lets the compiler check the arguments against the format string.
std::string FormatParts(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string FormatParts(const char* format, ...)
{
    // The longest text made here is four 32-bit numbers with three dots, at most 47 characters, so
    // it fits the buffer.
    char buffer[1024];
    va_list args;
    va_start(args, format);
    Kestrave::String::VFormat(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

} // namespace

VersionRecord::VersionRecord(int32_t p0, int32_t p1, int32_t p2, int32_t p3, int32_t p4, int32_t p5)
    : m_parts{p0, p1, p2, p3, p4, p5}
{}

VersionRecord::VersionRecord(const char* version, const char* build)
{
    if (!ParseDotted4(version))
        ParseDotted2(version);
    ParseSingle(build);
}

bool VersionRecord::ParseDotted4(const char* text)
{
    // Numbers are scanned into a local array first, so a text with too few of them leaves the
    // record as it was.
    int32_t numbers[4];
    if (System_Version::ScanDottedNumbers(text, numbers, 4) != 4)
        return false;
    for (int i = 0; i < 4; ++i)
        m_parts[i] = numbers[i];
    return true;
}

bool VersionRecord::ParseDotted2(const char* text)
{
    int32_t numbers[2];
    if (System_Version::ScanDottedNumbers(text, numbers, 2) != 2)
        return false;
    m_parts[0] = numbers[0];
    m_parts[1] = numbers[1];
    return true;
}

bool VersionRecord::ParseSingle(const char* text)
{
    int32_t number;
    if (System_Version::ScanDottedNumbers(text, &number, 1) != 1)
        return false;
    m_parts[2] = number;
    return true;
}

int VersionRecord::Compare(const VersionRecord& other) const
{
    const int32_t* o = other.m_parts;
    return Compare(o[0], o[1], o[2], o[3], o[4], o[5]);
}

int VersionRecord::Compare(int32_t p0, int32_t p1, int32_t p2, int32_t p3, int32_t p4,
                           int32_t p5) const
{
    const int32_t other[6] = {p0, p1, p2, p3, p4, p5};
    // The first differing part decides. With p0 to p2 equal, a record with p3 = 9 and p4 = 0 sorts
    // before one with p3 = 1 and p4 = 1, because p4 is looked at before p3.
    for (int index : kOrder) {
        if (m_parts[index] < other[index])
            return -1;
        if (m_parts[index] > other[index])
            return 1;
    }
    return 0;
}

bool VersionRecord::IsThirdAtLeast(const VersionRecord& other) const
{
    // The other parts play no role: 1.0.20 passes against 9.9.10.
    return m_parts[2] >= other.m_parts[2];
}

std::string VersionRecord::ToDotted4() const
{
    // p4 and p5 are left out, so records that compare as different can give the same text.
    return FormatParts("%d.%d.%d.%d", m_parts[0], m_parts[1], m_parts[2], m_parts[3]);
}

std::string VersionRecord::ToDotted2() const
{
    return FormatParts("%d.%d", m_parts[0], m_parts[1]);
}

std::string VersionRecord::ToSingle() const
{
    return FormatParts("%d", m_parts[2]);
}

OSVersionRecord::OSVersionRecord(int32_t kind, const VersionRecord& version)
    : m_version(version), m_kind(kind)
{}

} // namespace Vellicor
