// Names as the terminal shows them: control bytes escaped.
#include "PrintableText.h"

namespace Vellicor {

void AppendPrintable(const std::string& text, std::string* out)
{
    static const char k_hex[] = "0123456789abcdef";
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            *out += c;
        } else if (byte == '\n') {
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
}

std::string PrintableText(const std::string& text)
{
    std::string out;
    AppendPrintable(text, &out);
    return out;
}

} // namespace Vellicor
