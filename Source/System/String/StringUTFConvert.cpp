// Conversions between UTF-16 and UTF-8, and the sizes they need.
//
// Both directions walk the source one code point at a time and stop at the first of: the 0 unit or
// terminator (status 0, written), a destination that is full (status 1, or for UTF-8 output the
// byte count of the code point that did not fit), or the end of the source range (negative
// status). They never read past a terminator, even inside a UTF-8 sequence.
#include "System/String/String.h"

#include "System/String/StringInternal.h"

namespace Kestrave::String {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

inline bool IsHighSurrogate(uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

inline bool IsLowSurrogate(uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

inline bool InRange(int32_t index, int32_t limit)
{
    return limit < 0 || index < limit;
}

// One step over UTF-16: the code point at src[i] and the units it takes. Returns false when the
// range ends on a high surrogate whose partner lies outside it.
bool NextUTF16(const uint16_t* src, int32_t i, int32_t srcUnits, uint32_t* codePoint,
               int32_t* units)
{
    uint32_t unit = src[i];
    *codePoint = unit;
    *units = 1;
    if (!IsHighSurrogate(unit))
        return true;
    if (!InRange(i + 1, srcUnits))
        return false;
    // A 0 unit after the high surrogate is no low surrogate: the pair is never read past the end.
    uint32_t next = src[i + 1];
    if (IsLowSurrogate(next)) {
        *codePoint = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        *units = 2;
    }
    return true;
}

// One step over UTF-8: the code point at src[i] and the bytes it takes. Answers 0 on success, or
// the negative status of a sequence cut by the end of the range or by a terminator.
int32_t NextUTF8(const unsigned char* src, int32_t i, int32_t srcBytes, uint32_t* codePoint,
                 int32_t* bytes)
{
    int32_t length = static_cast<int32_t>(System_String::AnnouncedLength(src[i]));
    *bytes = length;
    if (length == 1) {
        *codePoint = src[i];
        return 0;
    }
    if (srcBytes >= 0 && length > srcBytes - i)
        return -length;
    uint32_t value = src[i] & (0x7Fu >> length);
    for (int32_t k = 1; k < length; ++k) {
        if (src[i + k] == 0)
            return -length;
        value = (value << 6) | (src[i + k] & 0x3F);
    }
    *codePoint = value;
    return 0;
}

inline void Store(int32_t* out, int32_t value)
{
    if (out)
        *out = value;
}

} // namespace

int ConvertUTF16ToUTF8(char* dst, int32_t dstSize, const uint16_t* src, int32_t srcUnits,
                       int32_t* bytesWritten, int32_t* unitsRead)
{
    static const uint16_t kEmpty[1] = {0};
    if (!src)
        src = kEmpty;
    const int32_t room = dst && dstSize > 0 ? dstSize : 0;
    int32_t written = 0;
    int32_t read = 0;
    int status;
    for (;;) {
        if (!InRange(read, srcUnits)) {
            status = -1;
            break;
        }
        if (src[read] == 0) {
            if (written < room) {
                dst[written++] = '\0';
                ++read;
                status = 0;
            } else {
                status = 1;
            }
            break;
        }
        uint32_t codePoint;
        int32_t units;
        if (!NextUTF16(src, read, srcUnits, &codePoint, &units)) {
            status = -1;
            break;
        }
        // Unpaired surrogates are encoded as the 3-byte sequence of their own value.
        int32_t needed = static_cast<int32_t>(System_String::SequenceLength(codePoint));
        if (needed > room - written) {
            status = needed;
            break;
        }
        System_String::EncodeSequence(dst + written, codePoint);
        written += needed;
        read += units;
    }
    if (status != 0 && written < room)
        dst[written] = '\0';
    Store(bytesWritten, written);
    Store(unitsRead, read);
    return status;
}

int ConvertUTF16ToUTF8(char* dst, int32_t dstSize, const uint16_t* src)
{
    return ConvertUTF16ToUTF8(dst, dstSize, src, -1, nullptr, nullptr);
}

int ConvertUTF8ToUTF16(uint16_t* dst, uint32_t dstUnits, const char* src, int32_t srcBytes,
                       int32_t* unitsWritten, int32_t* bytesRead)
{
    if (!src)
        src = "";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(src);
    const uint64_t room = dst ? dstUnits : 0;
    uint64_t written = 0;
    int32_t read = 0;
    int status;
    for (;;) {
        if (!InRange(read, srcBytes)) {
            status = -1;
            break;
        }
        if (bytes[read] == 0) {
            if (written < room) {
                dst[written++] = 0;
                ++read;
                status = 0;
            } else {
                status = 1;
            }
            break;
        }
        uint32_t codePoint;
        int32_t length;
        status = NextUTF8(bytes, read, srcBytes, &codePoint, &length);
        if (status != 0)
            break;
        if (codePoint <= 0xFFFF) {
            if (written >= room) {
                status = 1;
                break;
            }
            dst[written++] = static_cast<uint16_t>(codePoint);
        } else if (codePoint <= 0x10FFFF) {
            if (room - written < 2) {
                status = 1;
                break;
            }
            codePoint -= 0x10000;
            dst[written++] = static_cast<uint16_t>(0xD800 + (codePoint >> 10));
            dst[written++] = static_cast<uint16_t>(0xDC00 + (codePoint & 0x3FF));
        } else {
            if (written >= room) {
                status = 1;
                break;
            }
            dst[written++] = kReplacement;
        }
        read += length;
    }
    if (status != 0 && written < room)
        dst[written] = 0;
    Store(unitsWritten, static_cast<int32_t>(written));
    Store(bytesRead, read);
    return status;
}

int32_t UTF16ToUTF8Size(const uint16_t* src, int32_t srcUnits, int32_t* unitsRead)
{
    int32_t read = 0;
    int32_t bytes = 0;
    int32_t result = -1;
    if (src && srcUnits != 0) {
        for (;;) {
            if (!InRange(read, srcUnits))
                break;
            if (src[read] == 0) {
                ++read;
                result = bytes + 1;
                break;
            }
            uint32_t codePoint;
            int32_t units;
            if (!NextUTF16(src, read, srcUnits, &codePoint, &units))
                break;
            bytes += static_cast<int32_t>(System_String::SequenceLength(codePoint));
            read += units;
        }
    }
    Store(unitsRead, read);
    return result;
}

int32_t UTF8ToUTF16Size(const char* src, int32_t srcBytes, int32_t* bytesRead)
{
    if (!src)
        src = "";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(src);
    int32_t read = 0;
    int32_t units = 0;
    int32_t result = -1;
    for (;;) {
        if (!InRange(read, srcBytes))
            break;
        if (bytes[read] == 0) {
            ++read;
            result = units + 1;
            break;
        }
        uint32_t codePoint;
        int32_t length;
        int32_t status = NextUTF8(bytes, read, srcBytes, &codePoint, &length);
        if (status != 0) {
            result = status;
            break;
        }
        units += codePoint > 0xFFFF && codePoint <= 0x10FFFF ? 2 : 1;
        read += length;
    }
    Store(bytesRead, read);
    return result;
}

} // namespace Kestrave::String
