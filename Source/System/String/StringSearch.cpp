// Substring and character searches: forward, backward, case-insensitive and whole word.
#include "System/String/String.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "System/String/StringInternal.h"

namespace Kestrave::String {
namespace {

// The cast matters: toupper is undefined for negative values other than EOF, which a signed char
// above 0x7F would give.
inline int Upper(char c)
{
    return toupper(static_cast<unsigned char>(c));
}

// Forward search for needle within the first maxLength bytes of haystack.
const char* FindForward(const char* haystack, const char* needle, size_t maxLength, bool noCase)
{
    if (!haystack || !needle)
        return nullptr;
    size_t needleLength = strlen(needle);
    // Decided before the limit is looked at, so an empty needle matches even with a limit of 0.
    if (needleLength == 0)
        return haystack;
    size_t range = strnlen(haystack, maxLength);
    // Also keeps the unsigned subtraction below from wrapping.
    if (needleLength > range)
        return nullptr;
    if (!noCase)
        return System_String::FindBytes(haystack, range, needle, needleLength);
    // The last start at which the needle still fits: a range of 5 and a needle of 2 give starts 0
    // to 3.
    size_t last = range - needleLength;
    for (size_t i = 0; i <= last; ++i)
        if (strncasecmp(haystack + i, needle, needleLength) == 0)
            return haystack + i;
    return nullptr;
}

// Backward search: the needle must lie within the first min(length, n) bytes.
const char* FindBackward(const char* haystack, const char* needle, size_t n, bool noCase)
{
    if (!haystack || !needle)
        return nullptr;
    size_t range = strnlen(haystack, n);
    size_t needleLength = strlen(needle);
    if (needleLength > range)
        return nullptr;
    // The index is tested before it is decremented, so the body sees the last possible start down
    // to 0 without the unsigned value wrapping inside it. A range of 5 and a needle of 2 begin at
    // 4 and try 3, 2, 1, 0. An empty needle compares zero bytes at the end of the range and
    // matches there.
    for (size_t i = range - needleLength + 1; i-- > 0;) {
        int diff = noCase ? strncasecmp(haystack + i, needle, needleLength)
                          : memcmp(haystack + i, needle, needleLength);
        if (diff == 0)
            return haystack + i;
    }
    return nullptr;
}

// Character searches: first or last byte within the limit that matches.
const char* FindCharIn(const char* s, char character, size_t maxLength, bool noCase, bool last)
{
    if (!s || character == '\0')
        return nullptr;
    // The wanted character and the text bytes go through the same conversion, so the two stay
    // comparable.
    int wanted = noCase ? Upper(character) : static_cast<unsigned char>(character);
    const char* found = nullptr;
    for (size_t i = 0; i < maxLength && s[i] != '\0'; ++i) {
        int c = noCase ? Upper(s[i]) : static_cast<unsigned char>(s[i]);
        if (c == wanted) {
            if (!last)
                return s + i;
            // Later matches overwrite earlier ones; the scan has to run to the end of the range to
            // know the last.
            found = s + i;
        }
    }
    return found;
}

} // namespace

namespace System_String {

// isalnum follows the C locale. In the default "C" locale the bytes of a multi-byte UTF-8
// character are not word bytes and so count as word boundaries.
bool IsWordByte(char c)
{
    return c == '_' || isalnum(static_cast<unsigned char>(c));
}

// Takes candidates from FindForward and refuses those that touch a word byte. For "cat" in "concat
// cat" the candidate at 3 follows 'n' and is refused; the search resumes at 4 with the limit
// lowered by 4 and accepts the one at 7.
const char* FindWholeWordFrom(const char* textStart, const char* from, const char* word,
                              size_t maxLength, bool noCase)
{
    const char* start = from;
    size_t limit = maxLength;
    size_t wordLength = word ? strlen(word) : 0;
    for (;;) {
        const char* match = FindForward(start, word, limit, noCase);
        if (!match)
            return nullptr;
        // This byte may lie just behind the limit, so a word that the limit cuts out of a longer
        // one is still refused. At the end of the text it is the terminator, which is no word
        // byte.
        bool wordAfter = IsWordByte(match[wordLength]);
        bool wordBefore = match != textStart && IsWordByte(match[-1]);
        if (!wordAfter && !wordBefore)
            return match;
        // Search again behind the refused candidate; the end of the range stays where it was.
        size_t skipped = static_cast<size_t>(match + 1 - start);
        // Matters for an empty word, which matches at every position: it stops the search from
        // stepping over the terminator and the limit from wrapping below 0. A non-empty match lies
        // within the limit, so skipped cannot exceed it.
        if (skipped > limit || match[0] == '\0')
            return nullptr;
        // Moves on by one byte, not by the word's length, so overlapping candidates are tried too.
        start = match + 1;
        limit -= skipped;
    }
}

} // namespace System_String

const char* Find(const char* haystack, const char* needle, size_t maxLength)
{
    return FindForward(haystack, needle, maxLength, false);
}

const char* FindNoCase(const char* haystack, const char* needle, size_t maxLength)
{
    return FindForward(haystack, needle, maxLength, true);
}

const char* FindLast(const char* haystack, const char* needle, size_t n)
{
    return FindBackward(haystack, needle, n, false);
}

const char* FindLastNoCase(const char* haystack, const char* needle, size_t n)
{
    return FindBackward(haystack, needle, n, true);
}

const char* FindLastChar(const char* s, char character, size_t maxLength)
{
    return FindCharIn(s, character, maxLength, false, true);
}

const char* FindCharNoCase(const char* s, char character, size_t maxLength)
{
    return FindCharIn(s, character, maxLength, true, false);
}

const char* FindLastCharNoCase(const char* s, char character, size_t maxLength)
{
    return FindCharIn(s, character, maxLength, true, true);
}

const char* FindFirstOf(const char* s, const char* set, int32_t maxLength)
{
    if (!s || !set || set[0] == '\0' || maxLength <= 0)
        return nullptr;
    // The terminator test must come before strchr, which also finds the terminating NUL of the set
    // and would report the end of s as a match.
    for (int32_t i = 0; i < maxLength && s[i] != '\0'; ++i)
        if (strchr(set, s[i]))
            return s + i;
    return nullptr;
}

const char* SkipChars(const char* s, const char* set, int32_t maxLength)
{
    if (!s || !set || set[0] == '\0' || maxLength <= 0)
        return s;
    int32_t i = 0;
    // As strchr accepts NUL, dropping the terminator test would let the skip run past the end of
    // s.
    while (i < maxLength && s[i] != '\0' && strchr(set, s[i]))
        ++i;
    return s + i;
}

const char* FindWholeWord(const char* haystack, const char* word, size_t maxLength)
{
    if (!haystack || !word)
        return nullptr;
    // Both positions are the haystack's start, so a match there counts as having no byte before
    // it.
    return System_String::FindWholeWordFrom(haystack, haystack, word, maxLength, false);
}

const char* FindWholeWordNoCase(const char* haystack, const char* word, size_t maxLength)
{
    if (!haystack || !word)
        return nullptr;
    return System_String::FindWholeWordFrom(haystack, haystack, word, maxLength, true);
}

} // namespace Kestrave::String
