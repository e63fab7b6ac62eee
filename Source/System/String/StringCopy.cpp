// Length, bounded copy and append, and the heap duplicate of a string.
#include "System/String/String.h"

#include <cstdlib>
#include <cstring>

#include "System/Debug/Assert.h"
#include "System/String/StringInternal.h"

namespace Kestrave::String {

size_t Length(const char* s)
{
    return s ? strlen(s) : 0;
}

size_t WideLength(const uint16_t* s)
{
    if (!s)
        return 0;
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

size_t Copy(char* dst, const char* src, size_t dstSize)
{
    if (!dst || dstSize == 0)
        return 0;
    if (!src) {
        dst[0] = '\0';
        return 0;
    }
    // strnlen never reads further than the bytes that can be copied.
    size_t n = strnlen(src, dstSize - 1);
    // A source that fills the room loses the start of a character that the kept bytes end in only
    // when the character really goes on past the room: the byte after them is read then alone,
    // and a source that fits exactly, or a Latin-1 byte before its terminator, is copied whole.
    if (n == dstSize - 1) {
        const size_t whole = System_String::WholeCharacterLength(src, n);
        if (whole < n && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80)
            n = whole;
    }
    memmove(dst, src, n);
    dst[n] = '\0';
    return n;
}

size_t Copy(char* dst, size_t dstSize, const char* src)
{
    return Copy(dst, src, dstSize);
}

size_t Append(char* dst, const char* src, size_t dstSize)
{
    if (!dst || dstSize == 0)
        return 0;
    const void* end = memchr(dst, '\0', dstSize);
    if (!end)
        return dstSize;
    size_t length = static_cast<size_t>(static_cast<const char*>(end) - dst);
    if (!src)
        return length;
    return length + Copy(dst + length, src, dstSize - length);
}

char* Duplicate(const char* s, const char*, int32_t)
{
    if (!s)
        return nullptr;
    size_t size = strlen(s) + 1;
    char* block = static_cast<char*>(malloc(size));
    KESTRAVE_ASSERT_MSG(block != NULL, "Out of memory");
    if (!block)
        return nullptr;
    memcpy(block, s, size);
    return block;
}

} // namespace Kestrave::String
