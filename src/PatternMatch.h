// The collector's path patterns: case-insensitive regular expressions that must match the whole
// text. A match that the regular-expression library gives up on (an exception) counts as no match
// and is reported as a warning. A PathPattern keeps the texts its pattern requires, and answers
// for a text that holds none of them without running the pattern.
#pragma once

#include <string>

#include <boost/regex.hpp>

#include "MessageReporter.h"
#include "RequiredText.h"

namespace Vellicor {

// Compiles a pattern with the case-insensitive flag.
boost::regex CompilePattern(const char* text);

bool MatchWhole(const boost::regex& pattern, const char* begin, const char* end,
                const MessageReporter* reporter);
bool MatchWhole(const boost::regex& pattern, const std::string& text,
                const MessageReporter* reporter);
bool MatchWhole(const boost::regex& pattern, const std::string& text, boost::smatch& results,
                const MessageReporter* reporter);

class PathPattern
{
public:
    // Compiles the pattern, with the case-insensitive flag when asked.
    PathPattern(const char* text, bool caseInsensitive);

    const boost::regex& Regex() const { return m_regex; }
    // MatchWhole of the pattern; a text without any of its required texts is not matched (and the
    // results are emptied).
    bool MatchWhole(const std::string& text, const MessageReporter* reporter) const;
    bool MatchWhole(const std::string& text, boost::smatch& results,
                    const MessageReporter* reporter) const;

private:
    boost::regex m_regex;
    RequiredText m_required;
};

} // namespace Vellicor
