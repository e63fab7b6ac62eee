// Collector test helper: message collection; see CollectorMessages.h.
#include "CollectorMessages.h"

namespace TestCollector {

Messages::Messages()
{
    // The callback holds this object's address, and a copy's reporter would go on filling the
    // first object's entries, so the header deletes copying.
    reporter.m_callback = [this](Vellicor::LogMessage kind, void* text, void*) {
        // Turning the text into a std::string lets the entry outlive the sender's buffer; the
        // pointer must lead to a null-terminated string.
        entries.push_back({kind, static_cast<const char*>(text)});
    };
}

bool Messages::Contains(Vellicor::LogMessage kind, const std::string& text) const
{
    for (const Entry& e : entries)
        if (e.kind == kind && e.text.find(text) != std::string::npos)
            return true;
    return false;
}

size_t Messages::Count(Vellicor::LogMessage kind) const
{
    size_t n = 0;
    for (const Entry& e : entries)
        n += e.kind == kind ? 1 : 0;
    return n;
}

std::vector<std::string> Messages::Texts(Vellicor::LogMessage kind) const
{
    std::vector<std::string> texts;
    for (const Entry& e : entries)
        if (e.kind == kind)
            texts.push_back(e.text);
    return texts;
}

std::string Messages::ReportText() const
{
    std::string text;
    // Pieces are joined with nothing between them, in sending order.
    for (const Entry& e : entries)
        if (e.kind == Vellicor::Report)
            text += e.text;
    return text;
}

} // namespace TestCollector
