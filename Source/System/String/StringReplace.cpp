// Replace-all into a bounded buffer: every occurrence of a text, case-sensitive or not, optionally
// only as a whole word.
#include "System/String/String.h"

#include <cstring>

#include "System/String/StringInternal.h"

namespace Kestrave::String {
namespace {

// In effect no limit: a source shorter than this ends at its terminator first.
constexpr size_t kSearchLimit = 0x7fffffff;

// Resumes at from, while textStart lets the whole-word test look at the source byte before from.
// An embedded find text needs no such context.
const char* Search(const char* textStart, const char* from, const char* find, bool caseSensitive,
                   bool wholeWord)
{
    if (wholeWord)
        return System_String::FindWholeWordFrom(textStart, from, find, kSearchLimit,
                                                !caseSensitive);
    return caseSensitive ? Find(from, find, kSearchLimit) : FindNoCase(from, find, kSearchLimit);
}

} // namespace

// Builds the result in one pass. Searches run over src only, so inserted text is never searched
// again. src and dst must not overlap, because the pieces are moved with memcpy.
const char* Replace(const char* src, char* dst, uint32_t dstSize, const char* find,
                    const char* replacement, bool caseSensitive, bool wholeWord)
{
    if (!src)
        return nullptr;
    if (!dst || dstSize == 0)
        return src;
    // An empty find would match at in every time without advancing it, so it has to be handled
    // before the loop.
    if (!find || find[0] == '\0') {
        Copy(dst, src, dstSize);
        return src;
    }
    if (!replacement)
        replacement = "";

    const size_t findLength = strlen(find);
    const size_t replacementLength = strlen(replacement);
    size_t remaining = dstSize; // always at least 1: room for the terminator
    const char* in = src;
    char* out = dst;
    bool replaced = false;

    while (const char* match = Search(src, in, find, caseSensitive, wholeWord)) {
        size_t prefix = static_cast<size_t>(match - in);
        // Strictly less, so that a byte stays free for the terminator. With dstSize 6, "a-b-c" and
        // "-" to "++", the first match takes 3 bytes and leaves 3; the second needs 3, fails here
        // and is cut, giving "a++b+".
        if (prefix + replacementLength < remaining) {
            memcpy(out, in, prefix);
            memcpy(out + prefix, replacement, replacementLength);
            out += prefix + replacementLength;
            remaining -= prefix + replacementLength;
            in = match + findLength;
            replaced = true;
            continue;
        }
        // The output is full: keep what fits of the prefix and the replacement, then stop.
        if (remaining > prefix) {
            // The failed test above means this is less than replacementLength, so the copy stays
            // inside the replacement.
            size_t cut = remaining - prefix - 1;
            memcpy(out, in, prefix);
            memcpy(out + prefix, replacement, cut);
            out[remaining - 1] = '\0';
            return replaced || cut > 0 ? dst : src;
        }
        // The text before the match already fills the room, so nothing of this replacement is
        // written.
        memcpy(out, in, remaining - 1);
        out[remaining - 1] = '\0';
        return replaced ? dst : src;
    }
    // The tail behind the last match, or the whole source when nothing matched.
    Copy(out, in, remaining);
    return replaced ? dst : src;
}

const char* ReplaceAll(const char* src, char* dst, uint32_t dstSize, const char* find,
                       const char* replacement)
{
    return Replace(src, dst, dstSize, find, replacement, true, false);
}

} // namespace Kestrave::String
