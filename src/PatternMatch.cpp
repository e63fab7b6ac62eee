// Whole-text pattern matching that turns the library's exceptions into "no match".
#include "PatternMatch.h"

#include <exception>

namespace Vellicor {
namespace {

void ReportFailure(const MessageReporter* reporter, const char* begin, const char* end,
                   const std::exception& error)
{
    // Tested first so that a silent reporter costs no copy of the text.
    if (reporter == nullptr || reporter->IsSilent())
        return;
    // The range need not end in a NUL byte, which %s relies on, hence the copy.
    const std::string text(begin, end);
    reporter->SendFormat(Warning, "regex_match failed on %s: %s", text.c_str(), error.what());
}

} // namespace

boost::regex CompilePattern(const char* text)
{
    return boost::regex(text, boost::regex::perl | boost::regex::icase);
}

bool MatchWhole(const boost::regex& pattern, const char* begin, const char* end,
                const MessageReporter* reporter)
{
    // Boost throws when a match grows too complex, so the caller sees false both for that and for
    // an ordinary mismatch. Only the warning tells them apart.
    try {
        return boost::regex_match(begin, end, pattern);
    } catch (const std::exception& error) {
        ReportFailure(reporter, begin, end, error);
        return false;
    }
}

bool MatchWhole(const boost::regex& pattern, const std::string& text,
                const MessageReporter* reporter)
{
    return MatchWhole(pattern, text.data(), text.data() + text.size(), reporter);
}

// The results hold iterators into the text, so the text must outlive them and stay unchanged while
// they are read.
bool MatchWhole(const boost::regex& pattern, const std::string& text, boost::smatch& results,
                const MessageReporter* reporter)
{
    try {
        return boost::regex_match(text, results, pattern);
    } catch (const std::exception& error) {
        ReportFailure(reporter, text.data(), text.data() + text.size(), error);
        // Drops whatever the aborted match left, so no stale groups can be read.
        results = boost::smatch();
        return false;
    }
}

// The required texts are derived from the compiled pattern, so m_regex must stay declared before
// m_required: members are initialised in declaration order.
PathPattern::PathPattern(const char* text, bool caseInsensitive)
    : m_regex(text,
              caseInsensitive ? boost::regex::perl | boost::regex::icase : boost::regex::perl),
      m_required(m_regex)
{}

bool PathPattern::MatchWhole(const std::string& text, const MessageReporter* reporter) const
{
    // The cheap test runs first and spares the regex. The namespace is spelled out because the
    // member functions of the same name hide the free ones.
    return m_required.MayMatch(text) && Vellicor::MatchWhole(m_regex, text, reporter);
}

bool PathPattern::MatchWhole(const std::string& text, boost::smatch& results,
                             const MessageReporter* reporter) const
{
    if (!m_required.MayMatch(text)) {
        results = boost::smatch();
        return false;
    }
    return Vellicor::MatchWhole(m_regex, text, results, reporter);
}

} // namespace Vellicor
