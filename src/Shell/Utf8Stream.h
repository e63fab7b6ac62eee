// Text of one output stream for the window: the stream reaches the window in chunks that may end
// in the middle of a character and may hold bytes that are not UTF-8 at all. The decoder turns
// each chunk into valid UTF-8 that the text view accepts, keeping a character that is cut at the
// end of a chunk for the next one.
#pragma once

#include <cstddef>
#include <string>

namespace Vellicor::Shell {

// The replacement character U+FFFD in UTF-8.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

class Utf8Stream
{
public:
    // Appends the text of the next chunk to *out. Well-formed characters are copied; every
    // ill-formed sequence (each maximal prefix of a character that cannot be completed, and each
    // byte that cannot start one) becomes one U+FFFD, and so does NUL, which the text view cannot
    // hold. A character that is still incomplete at the end of the chunk is kept for the next call.
    void Decode(const char* data, size_t size, std::string* out);

    // The stream has ended: a kept incomplete character becomes one U+FFFD.
    void Finish(std::string* out);

    // Bytes kept from the last chunk (0 to 3).
    size_t Pending() const { return m_pendingSize; }

private:
    // Decodes data[0, size) and keeps an incomplete tail; the tail is at most 3 bytes.
    void DecodeWhole(const unsigned char* data, size_t size, std::string* out);

    unsigned char m_pending[4] = {};
    size_t m_pendingSize = 0;
};

} // namespace Vellicor::Shell
