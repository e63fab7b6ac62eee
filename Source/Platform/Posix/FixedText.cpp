// Copying a text into a fixed buffer or failing.
#include "Platform/Posix/FixedText.h"

#include <cstring>

namespace Platform::Posix {

bool CopyText(char* out, size_t size, const char* text, size_t length)
{
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    if (!text || length == 0 || length >= size)
        return false;
    memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

bool CopyText(char* out, size_t size, const std::string& text)
{
    return CopyText(out, size, text.data(), text.size());
}

} // namespace Platform::Posix
