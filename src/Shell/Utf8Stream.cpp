// UTF-8 decoding with carry-over between chunks and U+FFFD for ill-formed input.
//
// The well-formed sequences are those of the Unicode standard (no overlong forms, no surrogates,
// nothing above U+10FFFF); an ill-formed sequence is replaced by one U+FFFD per maximal subpart,
// so the byte that breaks a sequence is looked at again as the start of the next one.
#include "Shell/Utf8Stream.h"

#include <cstring>

namespace Vellicor::Shell {
namespace {

// Length of the sequence a lead byte starts and the range of its second byte; 0 for a byte that
// cannot start a character.
struct Lead
{
    int length;
    unsigned char secondLow;
    unsigned char secondHigh;
};

Lead LeadOf(unsigned char byte)
{
    if (byte < 0x80)
        return {1, 0, 0};
    if (byte >= 0xC2 && byte <= 0xDF)
        return {2, 0x80, 0xBF};
    if (byte == 0xE0)
        return {3, 0xA0, 0xBF};
    if (byte == 0xED)
        return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF)
        return {3, 0x80, 0xBF};
    if (byte == 0xF0)
        return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3)
        return {4, 0x80, 0xBF};
    if (byte == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

} // namespace

void Utf8Stream::Decode(const char* data, size_t size, std::string* out)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    if (m_pendingSize == 0) {
        DecodeWhole(bytes, size, out);
        return;
    }
    // The kept bytes come first: decode them together with the new chunk.
    std::string joined(reinterpret_cast<const char*>(m_pending), m_pendingSize);
    joined.append(data, size);
    m_pendingSize = 0;
    DecodeWhole(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), out);
}

void Utf8Stream::Finish(std::string* out)
{
    if (m_pendingSize != 0)
        out->append(kReplacement);
    m_pendingSize = 0;
}

void Utf8Stream::DecodeWhole(const unsigned char* data, size_t size, std::string* out)
{
    out->reserve(out->size() + size);
    size_t i = 0;
    while (i < size) {
        // Copy a run of plain ASCII at once.
        size_t run = i;
        while (run < size && data[run] != 0 && data[run] < 0x80)
            ++run;
        if (run != i) {
            out->append(reinterpret_cast<const char*>(data + i), run - i);
            i = run;
            continue;
        }
        const Lead lead = LeadOf(data[i]);
        if (lead.length <= 1) {
            // NUL or a byte that starts nothing.
            out->append(kReplacement);
            ++i;
            continue;
        }
        // Count the bytes that continue the sequence correctly.
        int good = 1;
        while (good < lead.length && i + good < size) {
            const unsigned char byte = data[i + good];
            const unsigned char low = good == 1 ? lead.secondLow : 0x80;
            const unsigned char high = good == 1 ? lead.secondHigh : 0xBF;
            if (byte < low || byte > high)
                break;
            ++good;
        }
        if (good == lead.length) {
            out->append(reinterpret_cast<const char*>(data + i), good);
            i += good;
        } else if (i + good == size) {
            // The chunk ends inside a character that may still be completed.
            memcpy(m_pending, data + i, good);
            m_pendingSize = good;
            i += good;
        } else {
            out->append(kReplacement);
            i += good;
        }
    }
}

} // namespace Vellicor::Shell
