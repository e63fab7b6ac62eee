// Text form of an MD5 digest: 32 upper-case hexadecimal digits.
#include "Packages/Util/Hex.h"
#include "Packages/Util/MD5.h"

namespace Kestrave::Util {

bool MD5ToString(const uint8_t digest[MD5::SIZE], char* buffer, int32_t size)
{
    if (!digest || !buffer || size < 2 * int32_t(MD5::SIZE) + 1)
        return false;
    for (uint32_t n = 0; n < MD5::SIZE; ++n) {
        buffer[2 * n] = HexDigitChar(digest[n] >> 4);
        buffer[2 * n + 1] = HexDigitChar(digest[n]);
    }
    buffer[2 * MD5::SIZE] = '\0';
    return true;
}

uint8_t* MD5FromString(uint8_t digest[MD5::SIZE], const char* text)
{
    if (!digest || !text)
        return digest;
    // Reading stops at the terminator; the digits that are missing count as 0.
    bool ended = false;
    auto next = [&]() -> int32_t {
        if (ended || *text == '\0') {
            ended = true;
            return 0;
        }
        return HexDigitValue(static_cast<unsigned char>(*text++));
    };
    for (uint32_t n = 0; n < MD5::SIZE; ++n) {
        int32_t high = next();
        int32_t low = next();
        digest[n] = static_cast<uint8_t>(high << 4 | low);
    }
    return digest;
}

} // namespace Kestrave::Util
