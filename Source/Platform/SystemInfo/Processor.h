// Facts about the processors: identity and features from the cpuid instruction (x86), counts from
// the scheduler and the CPU topology in sysfs, and the clock speed.
#pragma once

#include <cstdint>

namespace Platform::SystemInfo {

struct CpuIdentity
{
    char vendor[13];   // "GenuineIntel", "AuthenticAMD", ...
    char brand[49];    // the brand string, leading blanks removed
    int32_t family;    // family as software shows it (base plus extended for base 15)
    int32_t model;     // model as software shows it (extended model in the high nibble for 6, 15)
    int32_t extFamily; // the raw extended-family field
    int32_t extModel;  // the raw extended-model field
    int32_t stepping;
    int32_t signature; // leaf 1 EAX as a whole
    bool mmx;
    bool sse;
    bool sse2;
    bool sse3;
    bool sse41;
    bool longMode; // 64-bit capable (the "lm" flag)
};

// Fills the record; false (and a zeroed record) where the processor has no cpuid.
bool GetCpuIdentity(CpuIdentity* out);

// Online logical processors; 0 when unknown.
int32_t GetLogicalProcessorCount();
// Distinct physical cores (package and core id pairs) in the topology; 0 when unknown.
int32_t GetPhysicalCoreCount();
// Distinct processor packages in the topology; 0 when unknown.
int32_t GetPackageCount();

// The rated clock in hertz: the cpufreq maximum of cpu0, else the "cpu MHz" of /proc/cpuinfo; 0
// when unknown.
uint64_t GetCpuFrequency();

} // namespace Platform::SystemInfo
