// The message channel of the collector harnesses: every message is read to its end (so that a
// text without its terminator shows) and dropped.
#pragma once

#include <cstring>

#include "MessageReporter.h"

namespace FuzzSupport {

inline Vellicor::MessageReporter ReadingReporter()
{
    Vellicor::MessageReporter reporter;
    reporter.m_callback = [](Vellicor::LogMessage, void* text, void*) {
        volatile size_t length = strlen(static_cast<const char*>(text));
        (void)length;
    };
    return reporter;
}

} // namespace FuzzSupport
