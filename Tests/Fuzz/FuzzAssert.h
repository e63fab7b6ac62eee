// Fuzz harnesses end the process on any assertion, so that the fuzzer records it as a finding.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "System/Debug/Assert.h"

namespace FuzzSupport {

inline void AbortOnAssertion(const char*, const char*, const char*, int32_t)
{
    std::abort();
}

// Installs the handler once per process.
inline void InstallAbortingAssertHandler()
{
    static const bool installed = (Kestrave::Debug::SetAssertHandler(&AbortOnAssertion), true);
    (void)installed;
}

} // namespace FuzzSupport
