// Internals shared by the string module's source files; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Kestrave::String::System_String {

// The length of text[0, length) without a trailing multi-byte UTF-8 sequence that the end cuts
// short, so that a text cut to fit never ends in part of a character. Bytes that do not form the
// start of such a sequence (other encodings) are kept as they are.
inline size_t WholeCharacterLength(const char* text, size_t length)
{
    size_t start = length;
    for (int back = 0; back < 3 && start > 0; ++back) {
        const unsigned char c = static_cast<unsigned char>(text[--start]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: its lead lies further back
        const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return start + need > length ? start : length;
    }
    return length;
}

// First occurrence of needle (needleLength >= 1 bytes) that lies entirely within text[0, length).
// Scans for the first byte and compares the rest: faster than memmem for the short needles and
// texts of formats and paths.
inline const char* FindBytes(const char* text, size_t length, const char* needle,
                             size_t needleLength)
{
    if (needleLength > length)
        return nullptr;
    const char* p = text;
    const char* const lastStart = text + (length - needleLength);
    while (p <= lastStart) {
        p = static_cast<const char*>(memchr(p, static_cast<unsigned char>(needle[0]),
                                            static_cast<size_t>(lastStart - p) + 1));
        if (!p)
            return nullptr;
        if (memcmp(p + 1, needle + 1, needleLength - 1) == 0)
            return p;
        ++p;
    }
    return nullptr;
}

// '_', a letter or a digit: the bytes that continue a word.
bool IsWordByte(char c);

// Whole-word search that starts at from; textStart is the start of the whole text, so that the byte
// before a match is judged on the real text even when the search resumes inside it.
const char* FindWholeWordFrom(const char* textStart, const char* from, const char* word,
                              size_t maxLength, bool noCase);

// Sequence length that a UTF-8 lead byte announces: 0 for the terminator, 1 for 0x01-0xBF (stray
// continuation bytes count as single units), 2 to 6 for the multi-byte lead bytes.
inline uint32_t AnnouncedLength(unsigned char lead)
{
    if (lead == 0)
        return 0;
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF8)
        return 4;
    if (lead < 0xFC)
        return 5;
    return 6;
}

// Writes the UTF-8 sequence of a code point below 0x80000000 (1 to 6 bytes, no terminator) and
// returns its length. buffer needs room for 6 bytes.
uint32_t EncodeSequence(char* buffer, uint32_t codePoint);

// Byte length of a code point below 0x80000000 in UTF-8.
inline uint32_t SequenceLength(uint32_t codePoint)
{
    if (codePoint < 0x80)
        return 1;
    if (codePoint < 0x800)
        return 2;
    if (codePoint < 0x10000)
        return 3;
    if (codePoint < 0x200000)
        return 4;
    if (codePoint < 0x4000000)
        return 5;
    return 6;
}

} // namespace Kestrave::String::System_String
