// Shortening a UTF-8 text to a number of characters with "..." in the middle.
#include "System/String/String.h"

#include <cstring>

namespace Kestrave::String {
namespace {

// Bytes of the character at p, never reaching past a terminator. An invalid lead byte counts as a
// character of its own, so that any byte string can be walked.
size_t CharBytes(const char* p)
{
    size_t length = UTF8CharSize(p);
    if (length == 0)
        length = 1;
    for (size_t k = 1; k < length; ++k)
        if (p[k] == '\0')
            return k;
    return length;
}

const char* SkipCharacters(const char* p, size_t characters)
{
    while (characters-- > 0 && *p != '\0')
        p += CharBytes(p);
    return p;
}

size_t CountCharacters(const char* p)
{
    size_t characters = 0;
    for (; *p != '\0'; p += CharBytes(p))
        ++characters;
    return characters;
}

// Appends whole characters to a bounded output; once something does not fit, nothing more goes in.
struct BoundedWriter
{
    char* out;
    size_t room; // bytes left before the terminator's place
    bool full = false;

    void Put(const char* bytes, size_t length)
    {
        if (full || length > room) {
            full = true;
            return;
        }
        memcpy(out, bytes, length);
        out += length;
        room -= length;
    }

    void PutCharacters(const char* p, size_t characters)
    {
        while (characters-- > 0 && *p != '\0' && !full) {
            size_t length = CharBytes(p);
            Put(p, length);
            p += length;
        }
    }
};

} // namespace

char* TruncateMiddleUTF8(const char* src, char* dst, size_t dstSize, size_t maxChars)
{
    if (!src || !dst || dstSize == 0 || dstSize < maxChars || maxChars <= 2)
        return nullptr;
    size_t count = CountCharacters(src);
    BoundedWriter writer{dst, dstSize - 1};
    if (maxChars >= count) {
        writer.PutCharacters(src, count);
    } else {
        size_t head = (maxChars - 3) / 2;
        size_t tail = head + (maxChars % 2 == 0 ? 1 : 0);
        writer.PutCharacters(src, head);
        writer.Put("...", 3);
        writer.PutCharacters(SkipCharacters(src, count - tail), tail);
    }
    *writer.out = '\0';
    return dst;
}

} // namespace Kestrave::String
