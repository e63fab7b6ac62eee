// Message channel of a collection run: every step sends its progress, warnings, verbose
// information and report text through one MessageReporter; its creator decides where each kind
// goes.
#pragma once

#include <functional>

namespace Vellicor {

// The kind of a message.
enum LogMessage
{
    Info = 0,     // verbose information
    Warning = 1,  // a warning
    Report = 2,   // a stretch of report text, stored byte for byte without a line end of its own
    Progress = 3, // a progress line
};

struct MessageReporter
{
    // Receives the kind, the NUL-terminated text (valid only during the call) and m_userData.
    std::function<void(LogMessage kind, void* text, void* userData)> m_callback;
    void* m_userData = nullptr;

    // Hands the text to the callback; an empty callback silences the message.
    void Send(LogMessage kind, const char* text) const;
    // Formats into 1024 bytes (Kestrave::String::Format) and sends; nothing is formatted when the
    // callback is empty.
    void SendFormat(LogMessage kind, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));
    bool IsSilent() const { return !m_callback; }
};

// Sends "%s: out of memory" with the tag as a warning.
void ReportOutOfMemory(const MessageReporter& reporter, const char* tag);

} // namespace Vellicor
