// Processor and machine queries on Linux, over the system-facts layer.
#include <atomic>
#include <cstring>
#include <mutex>

#include "Platform/SystemInfo/Machine.h"
#include "Platform/SystemInfo/Processor.h"
#include "System/Hardware/Hardware.h"

namespace Kestrave::Hardware {
namespace {

// Answers processor and machine queries from the system-facts layer and keeps the counts, the
// feature bits and the gathered record in process-wide values. Each cached number stands alone, so
// relaxed atomics are enough, while the record has many fields and goes through a lock. Texts are
// read anew on each call and leave through PutText, which fits them to the caller's buffer.
std::atomic<int32_t> s_ProcessorCount{0};
std::atomic<int32_t> s_PhysicalCount{0};
std::atomic<int32_t> s_PackageCount{0};
// The value -1 marks bits not yet worked out, since 0 is a valid answer when none of the listed
// features is present.
std::atomic<int32_t> s_Features{-1};
// The processor record is larger than a word: copies in and out are serialised.
std::mutex s_CpuInfoLock;
CpuInfo s_CpuInfo;

// Copies a text into the buffer, always terminated, or zero-fills it when there is no text.
void PutText(char* out, int32_t size, bool ok, const char* text)
{
    if (!out || size < 1)
        return;
    memset(out, 0, static_cast<size_t>(size));
    if (!ok || !text)
        return;
    size_t n = strlen(text);
    // One byte stays for the terminator that memset has already written: GenuineIntel in a buffer
    // of 8 is cut to the 7 characters Genuine.
    if (n > static_cast<size_t>(size) - 1)
        n = static_cast<size_t>(size) - 1;
    memcpy(out, text, n);
}

} // namespace

int32_t GetProcessorCount()
{
    int32_t n = s_ProcessorCount.load(std::memory_order_relaxed);
    if (n == 0) {
        n = Platform::SystemInfo::GetLogicalProcessorCount();
        // A zero answer is not stored, so the next call asks again.
        if (n != 0)
            s_ProcessorCount.store(n, std::memory_order_relaxed);
    }
    return n;
}

uint32_t GetPhysicalProcessorCount()
{
    int32_t n = s_PhysicalCount.load(std::memory_order_relaxed);
    if (n == 0) {
        n = Platform::SystemInfo::GetPhysicalCoreCount();
        // The logical count stands in when no cores are reported and is then cached as the
        // physical count, so the topology is not asked again.
        if (n == 0)
            n = Platform::SystemInfo::GetLogicalProcessorCount();
        if (n != 0)
            s_PhysicalCount.store(n, std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(n);
}

int32_t GetPackageCount()
{
    int32_t n = s_PackageCount.load(std::memory_order_relaxed);
    if (n == 0) {
        n = Platform::SystemInfo::GetPackageCount();
        if (n < 1)
            n = 1;
        s_PackageCount.store(n, std::memory_order_relaxed);
    }
    return n;
}

int32_t GetCpuFeatures()
{
    int32_t bits = s_Features.load(std::memory_order_relaxed);
    if (bits == -1) {
        Platform::SystemInfo::CpuIdentity id;
        bits = 0;
        if (Platform::SystemInfo::GetCpuIdentity(&id)) {
            bits |= id.mmx ? CPU_MMX : 0;
            bits |= id.sse ? CPU_SSE : 0;
            bits |= id.sse2 ? CPU_SSE2 : 0;
            bits |= id.sse3 ? CPU_SSE3 : 0;
            bits |= id.sse41 ? CPU_SSE4 : 0;
        }
        // Stored even when the identity could not be read, so after one failed read the answer
        // stays 0.
        s_Features.store(bits, std::memory_order_relaxed);
    }
    return bits;
}

void GetCpuVendor(char* out, int32_t size)
{
    Platform::SystemInfo::CpuIdentity id;
    // The vendor text is looked at only after a successful read; an empty one counts as no text
    // and leaves the buffer zero-filled.
    bool ok = Platform::SystemInfo::GetCpuIdentity(&id) && id.vendor[0];
    PutText(out, size, ok, id.vendor);
}

void GetCpuBrand(char* out, int32_t size)
{
    Platform::SystemInfo::CpuIdentity id;
    bool ok = Platform::SystemInfo::GetCpuIdentity(&id) && id.brand[0];
    PutText(out, size, ok, id.brand);
}

void GetModel(char* out, int32_t size)
{
    char model[256];
    bool ok = Platform::SystemInfo::GetHardwareModel(model, sizeof model);
    PutText(out, size, ok, model);
}

void GetSystemVendor(char* out, int32_t size)
{
    char vendor[256];
    bool ok = Platform::SystemInfo::GetSystemVendor(vendor, sizeof vendor);
    PutText(out, size, ok, vendor);
}

bool GetCpuInfo(CpuInfo* out)
{
    std::lock_guard<std::mutex> hold(s_CpuInfoLock);
    // A physical count below 1 means the record is not gathered yet, as static storage starts it
    // at 0. If the count comes back as 0, the next call gathers everything again.
    if (s_CpuInfo.physicalCount < 1) {
        CpuInfo info = {};
        Platform::SystemInfo::CpuIdentity id;
        if (Platform::SystemInfo::GetCpuIdentity(&id)) {
            info.model = id.model;
            info.extModel = id.extModel;
            info.family = id.family;
            info.extFamily = id.extFamily;
            info.stepping = id.stepping;
            info.signature = id.signature;
        }
        // These four functions do not take s_CpuInfoLock, so they can be called while it is held.
        info.features = GetCpuFeatures();
        info.logicalCount = GetProcessorCount();
        info.packageCount = GetPackageCount();
        info.physicalCount = static_cast<int32_t>(GetPhysicalProcessorCount());
        s_CpuInfo = info;
    }
    if (out)
        *out = s_CpuInfo;
    return true;
}

uint64_t GetCpuSpeed()
{
    return Platform::SystemInfo::GetCpuFrequency();
}

} // namespace Kestrave::Hardware
