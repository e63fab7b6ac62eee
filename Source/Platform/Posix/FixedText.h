// Copying a text into a caller's fixed buffer whole or not at all.
//
// The layers under Source/Platform answer paths and names in buffers that the caller sizes; a text
// that does not fit would name something else when cut, so it is refused instead.
#pragma once

#include <cstddef>
#include <string>

namespace Platform::Posix {

// Copies the text with its terminator into out. False, leaving "" in out (when there is room for
// it), for a null or zero-size buffer, an empty text, or a text of size or more characters.
bool CopyText(char* out, size_t size, const char* text, size_t length);
bool CopyText(char* out, size_t size, const std::string& text);

} // namespace Platform::Posix
