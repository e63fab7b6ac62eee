// Names as the terminal shows them: control bytes escaped.
#include "PrintableText.h"

#include <langinfo.h>

#include <cstdlib>
#include <cstring>

namespace Vellicor {
namespace {

void AppendEscaped(unsigned char byte, std::string* out)
{
    static const char k_hex[] = "0123456789abcdef";
    if (byte == '\n') {
        *out += "\\n";
    } else if (byte == '\t') {
        *out += "\\t";
    } else if (byte == '\r') {
        *out += "\\r";
    } else {
        *out += "\\x";
        *out += k_hex[byte >> 4];
        *out += k_hex[byte & 0xf];
    }
}

// The length of the well-formed UTF-8 character at text[i] (2 to 4 bytes), 0 when none starts
// there.
size_t Utf8Length(const std::string& text, size_t i)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // no overlong forms
        else if (lead == 0xed)
            high = 0x9f; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - i < length)
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if (next < low || next > high)
            return 0;
        low = 0x80;
        high = 0xbf;
    }
    return length;
}

// Whether the terminal takes every byte as a character of its own: a one-byte locale that is
// not ASCII, where bytes 0x80 to 0x9F are the C1 controls.
bool EightBitLocale()
{
    if (MB_CUR_MAX != 1)
        return false;
    const char* codeset = nl_langinfo(CODESET);
    return codeset && std::strcmp(codeset, "ANSI_X3.4-1968") != 0;
}

} // namespace

void AppendPrintable(const std::string& text, std::string* out)
{
    const bool eightBit = EightBitLocale();
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            AppendEscaped(byte, out);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            *out += static_cast<char>(byte);
            ++i;
            continue;
        }
        if (eightBit) {
            if (byte <= 0x9f)
                AppendEscaped(byte, out);
            else
                *out += static_cast<char>(byte);
            ++i;
            continue;
        }
        const size_t length = Utf8Length(text, i);
        // U+0080 to U+009F: 0xc2 followed by 0x80 to 0x9f.
        const bool c1Character =
            length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (length != 0 && !c1Character) {
            out->append(text, i, length);
            i += length;
        } else if (c1Character) {
            AppendEscaped(byte, out);
            AppendEscaped(static_cast<unsigned char>(text[i + 1]), out);
            i += 2;
        } else {
            // A byte of no UTF-8 character: a C1 control to a terminal that reads single bytes.
            if (byte <= 0x9f)
                AppendEscaped(byte, out);
            else
                *out += static_cast<char>(byte);
            ++i;
        }
    }
}

std::string PrintableText(const std::string& text)
{
    std::string out;
    AppendPrintable(text, &out);
    return out;
}

} // namespace Vellicor
