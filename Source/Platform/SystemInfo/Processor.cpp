// Processor facts: cpuid decoding, sysfs topology counts and the clock speed.
#include "Platform/SystemInfo/Processor.h"

#include <dirent.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "Platform/SystemInfo/TextFiles.h"

namespace Platform::SystemInfo {
namespace {

// Calls the callback with each cpuN number listed in the sysfs CPU folder.
template <typename F> void ForEachCpu(F callback)
{
    DIR* dir = opendir("/sys/devices/system/cpu");
    if (!dir)
        return;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // The digit after "cpu" separates the processors from neighbours such as "cpufreq" and
        // "cpuidle".
        if (strncmp(name, "cpu", 3) != 0 || !isdigit(static_cast<unsigned char>(name[3])))
            continue;
        char* end = nullptr;
        long n = strtol(name + 3, &end, 10);
        if (*end == '\0')
            callback(static_cast<int>(n));
    }
    closedir(dir);
}

// Reads one topology number of a processor; false when the kernel does not provide that file.
bool ReadTopology(int cpu, const char* field, int64_t* out)
{
    char path[128];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/%s", cpu, field);
    return ReadNumber(path, out);
}

} // namespace

bool GetCpuIdentity(CpuIdentity* out)
{
    if (!out)
        return false;
    // Zeroed before any leaf is read, so fields of leaves the processor lacks stay 0 or false.
    memset(out, 0, sizeof *out);
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx))
        return false;
    unsigned maxLeaf = eax;
    // Leaf 0 returns the vendor text in the order EBX, EDX, ECX, four characters each; copying
    // them in register order would scramble it.
    memcpy(out->vendor + 0, &ebx, 4);
    memcpy(out->vendor + 4, &edx, 4);
    memcpy(out->vendor + 8, &ecx, 4);
    out->vendor[12] = '\0';
    if (maxLeaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        int32_t baseFamily = static_cast<int32_t>((eax >> 8) & 0xF);
        int32_t baseModel = static_cast<int32_t>((eax >> 4) & 0xF);
        out->signature = static_cast<int32_t>(eax);
        out->stepping = static_cast<int32_t>(eax & 0xF);
        out->extModel = static_cast<int32_t>((eax >> 16) & 0xF);
        out->extFamily = static_cast<int32_t>((eax >> 20) & 0xFF);
        // The extended family counts only for base 15: base 15 with extended 8 gives 23, while
        // base 6 stays 6.
        out->family = baseFamily == 0xF ? baseFamily + out->extFamily : baseFamily;
        // The extended model forms the high four bits for families 6 and 15: base model 14 with
        // extended model 9 gives 14 + 144 = 158.
        out->model =
            (baseFamily == 0x6 || baseFamily == 0xF) ? baseModel + (out->extModel << 4) : baseModel;
        out->mmx = (edx >> 23) & 1;
        out->sse = (edx >> 25) & 1;
        out->sse2 = (edx >> 26) & 1;
        out->sse3 = ecx & 1;
        out->sse41 = (ecx >> 19) & 1;
    }
    // Extended leaves have their own maximum, separate from maxLeaf; it is 0 when there are none,
    // which skips both blocks below.
    unsigned maxExtended = __get_cpuid_max(0x80000000, nullptr);
    if (maxExtended >= 0x80000001 && __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        out->longMode = (edx >> 29) & 1;
    // The brand string spans three leaves of 16 bytes each, so all three must exist before any is
    // read into words.
    if (maxExtended >= 0x80000004) {
        unsigned words[12];
        for (unsigned i = 0; i < 3; ++i)
            __get_cpuid(0x80000002 + i, &words[i * 4 + 0], &words[i * 4 + 1], &words[i * 4 + 2],
                        &words[i * 4 + 3]);
        // One byte more than the 48 copied, since the processor's text need not end in a
        // terminator.
        char brand[49];
        memcpy(brand, words, 48);
        brand[48] = '\0';
        const char* start = brand;
        while (*start == ' ')
            ++start;
        snprintf(out->brand, sizeof out->brand, "%s", start);
    }
    return true;
#else
    return false;
#endif
}

int32_t GetLogicalProcessorCount()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int32_t>(n) : 0;
}

// Counts distinct pairs, because core ids repeat from package to package. Two hardware threads of
// one core both give (0, 0) and count once; core 0 of a second package gives (1, 0) and counts
// anew. Processors without readable topology are left out.
int32_t GetPhysicalCoreCount()
{
    std::set<std::pair<int64_t, int64_t>> cores;
    ForEachCpu([&](int cpu) {
        int64_t package = 0, core = 0;
        if (ReadTopology(cpu, "physical_package_id", &package) &&
            ReadTopology(cpu, "core_id", &core))
            cores.insert({package, core});
    });
    return static_cast<int32_t>(cores.size());
}

// Processors of one package share its id, so the set keeps one element per package; without
// readable topology it stays empty and gives 0.
int32_t GetPackageCount()
{
    std::set<int64_t> packages;
    ForEachCpu([&](int cpu) {
        int64_t package = 0;
        if (ReadTopology(cpu, "physical_package_id", &package))
            packages.insert(package);
    });
    return static_cast<int32_t>(packages.size());
}

uint64_t GetCpuFrequency()
{
    int64_t kilohertz = 0;
    // cpufreq reports kilohertz, so 3600000 becomes 3600000000 Hz.
    if (ReadNumber("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &kilohertz) &&
        kilohertz > 0)
        return static_cast<uint64_t>(kilohertz) * 1000u;
    std::string info;
    // The limit is raised to 4 MiB because this file repeats a block of text for each processor.
    if (!ReadTextFile("/proc/cpuinfo", &info, 4u << 20))
        return 0;
    size_t at = info.find("cpu MHz");
    if (at == std::string::npos)
        return 0;
    size_t colon = info.find(':', at);
    if (colon == std::string::npos)
        return 0;
    // Takes the first processor's entry; strtod skips the blank behind the colon. 2400.000 gives
    // 2400000000, the added 0.5 rounding to the nearest hertz.
    double megahertz = strtod(info.c_str() + colon + 1, nullptr);
    return megahertz > 0 ? static_cast<uint64_t>(megahertz * 1e6 + 0.5) : 0;
}

} // namespace Platform::SystemInfo
