// The fault sites of the crash children; see FaultSites.h.
#include "FaultSites.h"

#include <fenv.h>
#include <sys/mman.h>
#include <unistd.h>

#define FAULT_SITE                                                                                 \
    extern "C" __attribute__((noinline, visibility("default"), no_sanitize("undefined")))

namespace {

// Read at run time, so that the compiler cannot see the null pointer and drop the write.
volatile int* volatile g_Null = nullptr;
volatile int g_Zero = 0;
volatile int g_Dividend = 7;
volatile double g_ZeroDouble = 0.0;
// Far deeper than any stack: the recursion ends by the fault.
volatile int g_DepthLimit = 1 << 30;

} // namespace

FAULT_SITE void CrashChildWriteNull()
{
    *g_Null = 1;
}

FAULT_SITE void CrashChildWritePage(char* page)
{
    *static_cast<volatile char*>(page) = 1;
}

extern "C"
    __attribute__((noinline, visibility("default"), no_sanitize("address", "undefined"))) void
    CrashChildGeneralProtection()
{
    // Not a canonical address: the processor raises a general protection fault.
    volatile int* volatile address = reinterpret_cast<volatile int*>(0x8000000000000000ull);
    *address = 1;
}

FAULT_SITE void CrashChildBadInstruction()
{
    __builtin_trap();
}

FAULT_SITE int CrashChildDivide()
{
    return g_Dividend / g_Zero;
}

FAULT_SITE double CrashChildFloatDivide()
{
    feenableexcept(FE_DIVBYZERO);
    return 1.0 / g_ZeroDouble;
}

FAULT_SITE int CrashChildBusError()
{
    // An anonymous file, shrunk to nothing under its mapping.
    const int descriptor = memfd_create("crash-child-bus", MFD_CLOEXEC);
    if (descriptor < 0 || ftruncate(descriptor, 4096) != 0)
        return 2;
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (page == MAP_FAILED || ftruncate(descriptor, 0) != 0)
        return 2;
    return *static_cast<volatile char*>(page);
}

FAULT_SITE int CrashChildRecurse(int depth)
{
    volatile char room[256];
    room[0] = static_cast<char>(depth);
    if (depth < g_DepthLimit)
        return CrashChildRecurse(depth + 1) + room[0];
    return room[0];
}
