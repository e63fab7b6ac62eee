// Six-part version records: p0 to p5, with their text forms and an order in which p3 counts least
// (p0, p1, p2, p4, p5, p3); and the operating system's version record.
#pragma once

#include <cstdint>
#include <string>

namespace Vellicor {

class VersionRecord
{
public:
    VersionRecord() = default;
    VersionRecord(int32_t p0, int32_t p1, int32_t p2, int32_t p3, int32_t p4, int32_t p5);
    // The version text as "%d.%d.%d.%d", else as "%d.%d"; then the build text as "%d" into p2.
    VersionRecord(const char* version, const char* build);

    // Each reads only when all of its numbers are read: p0..p3, p0 and p1, or p2.
    bool ParseDotted4(const char* text);
    bool ParseDotted2(const char* text);
    bool ParseSingle(const char* text);

    // -1, 0 or 1, part by part in the order p0, p1, p2, p4, p5, p3.
    int Compare(const VersionRecord& other) const;
    int Compare(int32_t p0, int32_t p1, int32_t p2, int32_t p3, int32_t p4, int32_t p5) const;
    bool operator<(const VersionRecord& other) const { return Compare(other) < 0; }
    bool operator<=(const VersionRecord& other) const { return Compare(other) < 1; }
    bool operator>(const VersionRecord& other) const { return Compare(other) > 0; }
    bool operator>=(const VersionRecord& other) const { return Compare(other) >= 0; }
    // p2 of this record is at least p2 of the other.
    bool IsThirdAtLeast(const VersionRecord& other) const;

    std::string ToDotted4() const; // "p0.p1.p2.p3"
    std::string ToDotted2() const; // "p0.p1"
    std::string ToSingle() const;  // "p2"

    int32_t m_parts[6] = {0, 0, 0, 0, 0, 0};
};

class OSVersionRecord
{
public:
    // The running system: kind 4, the kernel's major, minor and patch numbers in p0, p1 and p2
    // (all 0 when the system gives none).
    OSVersionRecord();
    OSVersionRecord(int32_t kind, const VersionRecord& version);

    VersionRecord m_version;
    int32_t m_kind = 4;
};

} // namespace Vellicor
