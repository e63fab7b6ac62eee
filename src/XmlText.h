// Escaping of text for the XHTML report's table cells: the five markup characters become entities,
// and bytes that are not valid UTF-8, or encode a character that XML 1.0 does not allow, become
// U+FFFD, so that any path gives a well-formed cell.
#pragma once

#include <cstddef>
#include <string>

namespace Vellicor {

void AppendXmlText(std::string& out, const char* text, size_t length);

// The same replacement of bytes that are not valid UTF-8 or not allowed in XML, with markup left
// as it is: for text that is already markup.
void AppendXmlChars(std::string& out, const char* text, size_t length);

// The five markup characters become the same entities; every other byte is copied as it stands,
// valid UTF-8 or not: for text whose bytes are to reach the report unchanged.
void AppendMarkupEscaped(std::string& out, const char* text, size_t length);

// True when the bytes are well-formed UTF-8 throughout (shortest forms, no surrogates, at most
// U+10FFFF).
bool IsValidUtf8(const char* text, size_t length);

} // namespace Vellicor
