// Test helpers for checking report pages: counting a text's occurrences and asking xmllint
// whether a page is well-formed.
#pragma once

#include <cstddef>
#include <string>

namespace TestCollector {

// How many times the needle stands in the text, overlapping occurrences included.
size_t CountOf(const std::string& text, const std::string& needle);

// True when xmllint finds the page well-formed.
bool WellFormed(const std::string& page);

} // namespace TestCollector
