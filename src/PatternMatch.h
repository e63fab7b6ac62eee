// The collector's path patterns: case-insensitive regular expressions that must match the whole
// text. A match that the regular-expression library gives up on (an exception) counts as no match
// and is reported as a warning.
#pragma once

#include <string>

#include <boost/regex.hpp>

#include "MessageReporter.h"

namespace Vellicor {

// Compiles a pattern with the case-insensitive flag.
boost::regex CompilePattern(const char* text);

bool MatchWhole(const boost::regex& pattern, const char* begin, const char* end,
                const MessageReporter* reporter);
bool MatchWhole(const boost::regex& pattern, const std::string& text,
                const MessageReporter* reporter);
bool MatchWhole(const boost::regex& pattern, const std::string& text, boost::smatch& results,
                const MessageReporter* reporter);

} // namespace Vellicor
