// Processor and machine queries: counts, features, identity, model and speed.
//
// Answers come from the system's own sources (the scheduler, the CPU topology in sysfs, the cpuid
// instruction, the firmware tables). Most are cached in process-wide values on first use; two
// threads asking at once may both ask the system and store the same answer.
#pragma once

#include <cstdint>

namespace Kestrave::Hardware {

// Processor feature bits of GetCpuFeatures and CpuInfo::features.
constexpr int32_t CPU_MMX = 0x2;
constexpr int32_t CPU_SSE = 0x4;
constexpr int32_t CPU_SSE2 = 0x10;
constexpr int32_t CPU_ALTIVEC = 0x20;
constexpr int32_t CPU_SSE3 = 0x80;
constexpr int32_t CPU_SSE4 = 0x100;

struct CpuInfo
{
    int32_t model;
    int32_t extModel;
    int32_t family;
    int32_t extFamily;
    int32_t stepping;
    int32_t signature;
    int32_t reserved; // stays 0
    int32_t features;
    int32_t physicalCount;
    int32_t logicalCount;
    int32_t packageCount;
};

// Logical processors; cached after the first non-zero answer.
int32_t GetProcessorCount();
// Physical cores, the logical count when the topology gives none; cached after the first non-zero
// answer.
uint32_t GetPhysicalProcessorCount();
// Processor packages; 1 (stored) when the topology cannot be read.
int32_t GetPackageCount();
// The feature bits above, worked out once.
int32_t GetCpuFeatures();

// Texts into the caller's buffer, always terminated; the buffer is zero-filled when the value
// cannot be read. Nothing for a null buffer or a size below 1.
void GetCpuVendor(char* out, int32_t size);
void GetCpuBrand(char* out, int32_t size);
void GetModel(char* out, int32_t size);
void GetSystemVendor(char* out, int32_t size);

// Copies the processor record (gathered once); true.
bool GetCpuInfo(CpuInfo* out);

// The rated clock in hertz; 0 when it cannot be read.
uint64_t GetCpuSpeed();

} // namespace Kestrave::Hardware
