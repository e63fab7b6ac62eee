// Collector test helper: a message reporter that keeps every message sent through it.
#pragma once

#include <string>
#include <vector>

#include "MessageReporter.h"

namespace TestCollector {

// Collects every message a reporter sends.
struct Messages
{
    struct Entry
    {
        Vellicor::LogMessage kind;
        std::string text;
    };
    std::vector<Entry> entries;
    Vellicor::MessageReporter reporter;

    Messages();
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;
    // True when some message of the kind contains the text.
    bool Contains(Vellicor::LogMessage kind, const std::string& text) const;
    size_t Count(Vellicor::LogMessage kind) const;
    // The texts of every message of the kind, in order.
    std::vector<std::string> Texts(Vellicor::LogMessage kind) const;
    // The report text sent so far, concatenated.
    std::string ReportText() const;
};

} // namespace TestCollector
