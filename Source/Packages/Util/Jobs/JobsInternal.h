// Internals shared by the job system's source files.
#pragma once

#include "System/Debug/Assert.h"

// Every worker-pool and controller operation checks its implementation first: the assertion
// "m_pImpl" and the given result when it is missing.
#define JOBS_REQUIRE_IMPL(...)                                                                     \
    do {                                                                                           \
        if (!m_pImpl) {                                                                            \
            KESTRAVE_ASSERT_FAILED("m_pImpl", "");                                                 \
            return __VA_ARGS__;                                                                    \
        }                                                                                          \
    } while (0)
