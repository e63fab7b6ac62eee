// UTF-8 characters: sizes, counting, decoding and encoding single code points.
#include "System/String/String.h"

#include "System/String/StringInternal.h"

namespace Kestrave::String {

namespace System_String {

// Continuation bytes are written last to first because each takes the low six bits and shifts them
// away, which leaves the lead byte's bits at the end. For U+20AC with length 3, the tail gets
// 0xAC, then 0x82, and the remaining 0x02 joins 0xE0 to give 0xE2.
uint32_t EncodeSequence(char* buffer, uint32_t codePoint)
{
    static const unsigned char kLeadMarks[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    uint32_t length = SequenceLength(codePoint);
    if (length == 1) {
        buffer[0] = static_cast<char>(codePoint);
        return 1;
    }
    for (uint32_t i = length - 1; i > 0; --i) {
        buffer[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
        codePoint >>= 6;
    }
    buffer[0] = static_cast<char>(kLeadMarks[length] | codePoint);
    return length;
}

} // namespace System_String

// Judges by the lead byte alone, without looking at the bytes after it. A caller that advances by
// the result has to handle 0, or it would stay on the same byte.
uint32_t UTF8CharSize(const char* p)
{
    if (!p)
        return 0;
    unsigned char lead = static_cast<unsigned char>(*p);
    if (lead == 0)
        return 0;
    if (lead < 0x80)
        return 1;
    if (lead < 0xC0)
        return 0; // a continuation byte cannot start a character
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF8)
        return 4;
    return 0;
}

bool CountUTF8Chars(const char* s, size_t maxBytes, size_t* count)
{
    size_t characters = 0;
    bool valid = true;
    size_t i = 0;
    while (s && i < maxBytes && s[i] != '\0') {
        uint32_t length = UTF8CharSize(s + i);
        // The loop condition keeps i below maxBytes, so the subtraction cannot wrap. A character
        // cut by the limit makes the text invalid.
        if (length == 0 || length > maxBytes - i) {
            valid = false;
            break;
        }
        // Checking byte by byte stops at a terminator inside the sequence, which is not 10xxxxxx.
        for (uint32_t k = 1; k < length && valid; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (!valid)
            break;
        ++characters;
        i += length;
    }
    // After a bad sequence this is the number of good characters before it. A null s gives 0 and
    // true.
    if (count)
        *count = characters;
    return valid;
}

uint32_t DecodeUTF8(const char** cursor)
{
    if (!cursor || !*cursor)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(*cursor);
    uint32_t length = System_String::AnnouncedLength(p[0]);
    if (length == 0)
        return 0;
    if (length == 1) {
        *cursor += 1;
        return p[0];
    }
    // Keeps the lead byte's payload bits: for length 3 the mask is 0x0F, so 0xE2 yields 2.
    uint32_t codePoint = p[0] & (0x7Fu >> length);
    bool valid = true;
    for (uint32_t k = 1; k < length; ++k) {
        if (p[k] == 0) {
            // Cut by the terminator: stop on it, so that the next call decodes 0.
            *cursor += k;
            return 0xFFFD;
        }
        // A wrong continuation byte does not end the loop, so the cursor still moves by the whole
        // announced length and the result is U+FFFD.
        if ((p[k] & 0xC0) != 0x80)
            valid = false;
        codePoint = (codePoint << 6) | (p[k] & 0x3F);
    }
    *cursor += length;
    return valid ? codePoint : 0xFFFD;
}

uint32_t EncodeUTF8(char* buffer, uint32_t codePoint)
{
    if (!buffer)
        return 0;
    if (codePoint >= 0x80000000u)
        codePoint = 0xFFFD;
    uint32_t length = System_String::EncodeSequence(buffer, codePoint);
    // The buffer needs room for the sequence plus this terminator.
    buffer[length] = '\0';
    return length;
}

} // namespace Kestrave::String
