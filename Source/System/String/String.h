// Bounded, null-safe text functions of the core library.
//
// Every function that writes takes the destination's size, never writes past it and always leaves
// a terminated string. A null source counts as the empty string; a null destination or a size of 0
// makes the call do nothing. Formatting accepts the "%I64" length modifier.
//
// Sizes passed in count bytes (or UTF-16 units) including the terminator; lengths returned count
// them without it. Searches return a pointer into the searched string or null; a limit means
// "among the first n bytes", and every scan also stops at the terminator.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Kestrave::String {

// ---- Length, copy, append, duplicate, fill and case ---------------------------------------------

// Bytes before the terminator; 0 for null.
size_t Length(const char* s);
// UTF-16 units before the 0 unit; 0 for null.
size_t WideLength(const uint16_t* s);
// Copies at most dstSize - 1 bytes and terminates; returns the number of bytes copied. A source
// that fits (dstSize - 1 bytes or fewer) is copied whole, whatever its bytes; one that is cut
// loses a UTF-8 character the cut would split, whole.
size_t Copy(char* dst, const char* src, size_t dstSize);
size_t Copy(char* dst, size_t dstSize, const char* src);
// Appends src behind the terminator of dst, staying within dstSize - 1 bytes; returns the new
// length. A dst without a terminator in its first dstSize bytes is left alone and dstSize returned.
size_t Append(char* dst, const char* src, size_t dstSize);
// A malloc copy of s (release it with free); null for null. The source position is not used.
char* Duplicate(const char* s, const char* sourceFile, int32_t line);
// Fills all dstSize bytes with the pattern repeated from its start (no terminator). A pattern size
// of 0 repeats the pattern's first byte.
void FillPattern(char* dst, size_t dstSize, const char* pattern, size_t patternSize);
// tolower / toupper of every byte in place.
void ToLower(char* s);
void ToUpper(char* s);

// ---- Formatting
// ----------------------------------------------------------------------------------

// vsnprintf with the length modifier "I64" read as "ll", whatever flags, width and precision stand
// before it ("%-8I64u" is "%-8llu"). Returns the full length of the text, which may exceed what
// fitted; the buffer is always terminated, and a cut text ends before a UTF-8 character the cut
// would split. A null format leaves an empty string and returns 0.
int VFormat(char* buffer, uint32_t size, const char* format, va_list args);
// VFormat; a null buffer or a size of 0 or less writes nothing and returns 0.
int Format(char* buffer, int32_t size, const char* format, ...);
template <size_t N> int Format(char (&buffer)[N], const char* format, ...);

// ---- Comparison: three-way results are -1, 0 or 1; null sorts before every other string --------

int Compare(const char* a, const char* b);
int CompareNoCase(const char* a, const char* b);
int CompareN(const char* a, const char* b, size_t n);
// Case-insensitive over at most n bytes; strings equal apart from case order by their first case
// difference, the lower-case letter first ("abc" before "ABC").
int CompareNoCaseN(const char* a, const char* b, size_t n);
// False when either string is null, also when both are.
bool Equal(const char* a, const char* b);
bool EqualNoCase(const char* a, const char* b);

// ---- Searching
// -----------------------------------------------------------------------------------

// First position at which the whole needle lies within the first maxLength bytes; an empty needle
// matches at the haystack's start.
const char* Find(const char* haystack, const char* needle, size_t maxLength);
const char* FindNoCase(const char* haystack, const char* needle, size_t maxLength);
// Last position at which the needle lies within the first n bytes; an empty needle gives the end
// of that range.
const char* FindLast(const char* haystack, const char* needle, size_t n);
const char* FindLastNoCase(const char* haystack, const char* needle, size_t n);
// Character searches within the limit; null for the NUL character.
const char* FindLastChar(const char* s, char character, size_t maxLength);
const char* FindCharNoCase(const char* s, char character, size_t maxLength);
const char* FindLastCharNoCase(const char* s, char character, size_t maxLength);
// First byte within the limit that occurs in the set; null for an empty set or a limit below 1.
const char* FindFirstOf(const char* s, const char* set, int32_t maxLength);
// First byte within the limit that does not occur in the set, or the position behind the last
// byte examined when all of them do. The start of s for a null or empty set, an empty s or a
// limit below 1.
const char* SkipChars(const char* s, const char* set, int32_t maxLength);
// First match of Find / FindNoCase that stands as a whole word: neither the byte before it nor the
// byte after it is '_', a letter or a digit.
const char* FindWholeWord(const char* haystack, const char* word, size_t maxLength);
const char* FindWholeWordNoCase(const char* haystack, const char* word, size_t maxLength);

// ---- Replacing
// -----------------------------------------------------------------------------------

// Copies src into dst with every occurrence of find replaced; the result is cut to dstSize and
// terminated. A null find or replacement counts as empty; an empty find replaces nothing. Returns
// null for a null src, src for a null dst or when no replacement reached dst (dst then holds a
// bounded copy of src), dst otherwise.
const char* Replace(const char* src, char* dst, uint32_t dstSize, const char* find,
                    const char* replacement, bool caseSensitive, bool wholeWord);
// Replace, case-sensitive and not restricted to whole words.
const char* ReplaceAll(const char* src, char* dst, uint32_t dstSize, const char* find,
                       const char* replacement);

// ---- UTF-8 and UTF-16
// ----------------------------------------------------------------------------
//
// Conversion status: 0 the terminator was written; 1 the destination is full; a positive n > 1 a
// code point needing n bytes did not fit; -1 the source range ended before its terminator (or on a
// high surrogate); -n a UTF-8 sequence of n bytes was cut off by the range end or a terminator.
// When a conversion stops early with room left, the output is terminated behind the units
// reported as written.

// srcUnits below 0 converts up to the 0 unit. Either out-pointer may be null. bytesWritten counts
// the terminator when it was written; unitsRead counts the 0 unit when it was consumed.
int ConvertUTF16ToUTF8(char* dst, int32_t dstSize, const uint16_t* src, int32_t srcUnits,
                       int32_t* bytesWritten, int32_t* unitsRead);
int ConvertUTF16ToUTF8(char* dst, int32_t dstSize, const uint16_t* src);
// srcBytes below 0 converts up to the terminator. Lead bytes announce 1 to 6 byte sequences (stray
// continuation bytes pass as single units); values above 0x10FFFF become U+FFFD.
int ConvertUTF8ToUTF16(uint16_t* dst, uint32_t dstUnits, const char* src, int32_t srcBytes,
                       int32_t* unitsWritten, int32_t* bytesRead);
// Bytes needed for the UTF-8 form including its terminator; -1 when the source ends before its 0
// unit, for a null source or a srcUnits of 0.
int32_t UTF16ToUTF8Size(const uint16_t* src, int32_t srcUnits, int32_t* unitsRead);
// Units needed for the UTF-16 form including its terminator; -1 when the source ends first, -n when
// a sequence of n bytes is cut off.
int32_t UTF8ToUTF16Size(const char* src, int32_t srcBytes, int32_t* bytesRead);
// Counts the characters among the first maxBytes bytes. False on an invalid lead byte, a bad
// continuation byte or a sequence cut by the limit (count then holds the characters before it).
bool CountUTF8Chars(const char* s, size_t maxBytes, size_t* count);
// Byte length of the character at p by its lead byte (1 to 4); 0 for the terminator, an invalid
// lead byte and null.
uint32_t UTF8CharSize(const char* p);
// The code point at the cursor; the cursor advances by the length that the lead byte announces,
// never past a terminator. A bad continuation byte gives U+FFFD; the terminator gives 0.
uint32_t DecodeUTF8(const char** cursor);
// Writes the UTF-8 sequence (1 to 6 bytes) and a terminator; returns the number of bytes. The
// buffer needs room for 7 bytes. Values of 0x80000000 or more are written as U+FFFD.
uint32_t EncodeUTF8(char* buffer, uint32_t codePoint);
// A copy of src of at most maxChars characters, with "..." in the middle when src is longer;
// characters are never split and the result stays within dstSize bytes. Returns dst, or null when
// dstSize is below maxChars, either string is null, dstSize is 0 or maxChars is 2 or less.
char* TruncateMiddleUTF8(const char* src, char* dst, size_t dstSize, size_t maxChars);

// ---- Temporary holders
// ---------------------------------------------------------------------------

// Holds one copy of a string: up to 300 bytes (terminator included) inline, longer strings in a
// block from new[] that the holder releases.
struct TempString
{
    static constexpr size_t kInlineSize = 300;

    uint64_t m_size; // bytes including the terminator
    char* m_data;    // m_inline or the heap block
    char m_inline[kInlineSize];

    TempString();
    explicit TempString(const char* s);
    ~TempString();
    TempString(const TempString&) = delete;
    TempString& operator=(const TempString&) = delete;

    void Assign(const char* s);
};

// The UTF-16 form of a string: up to 300 units inline, more in a block from new[].
struct TempWideString
{
    static constexpr size_t kInlineCount = 300;

    uint64_t m_count; // UTF-8 length plus one: bounds the units needed
    uint16_t* m_data; // m_inline or the heap block
    uint16_t m_inline[kInlineCount];

    TempWideString();
    explicit TempWideString(const char* s);
    ~TempWideString();
    TempWideString(const TempWideString&) = delete;
    TempWideString& operator=(const TempWideString&) = delete;

    void Assign(const char* s);
};

// ---- Inline definitions
// --------------------------------------------------------------------------

template <size_t N> int Format(char (&buffer)[N], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = VFormat(buffer, static_cast<uint32_t>(N), format, args);
    va_end(args);
    return result;
}

} // namespace Kestrave::String
