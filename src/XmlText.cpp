// XML text escaping with UTF-8 validation.
#include "XmlText.h"

#include <cstdint>

namespace Vellicor {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

bool AllowedInXml(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one well-formed UTF-8 sequence at p (shortest form, no surrogates, at most U+10FFFF);
// returns its length, or 0 when the bytes there are not one.
size_t DecodeSequence(const unsigned char* p, size_t left, uint32_t* codePoint)
{
    const unsigned char lead = p[0];
    size_t length;
    uint32_t c;
    uint32_t minimum;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (left < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *codePoint = c;
    return length;
}

// The entity that stands for a markup character; null for every other character.
const char* MarkupEntity(uint32_t c)
{
    switch (c) {
    case '"':
        return "&quot;";
    case '&':
        return "&amp;";
    case '\'':
        return "&apos;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    default:
        return nullptr;
    }
}

// An ASCII character that goes out as it stands: allowed in XML, and not markup when markup is
// escaped.
bool IsPlainAscii(unsigned char c, bool escapeMarkup)
{
    return c < 0x80 && AllowedInXml(c) && !(escapeMarkup && MarkupEntity(c) != nullptr);
}

void Append(std::string& out, const char* text, size_t length, bool escapeMarkup)
{
    if (text == nullptr)
        return;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        // A run of plain ASCII characters is copied at once.
        size_t plain = i;
        while (plain < length && IsPlainAscii(p[plain], escapeMarkup))
            ++plain;
        if (plain != i) {
            out.append(text + i, plain - i);
            i = plain;
            continue;
        }
        uint32_t c = 0;
        const size_t n = DecodeSequence(p + i, length - i, &c);
        if (n == 0 || !AllowedInXml(c)) {
            out += kReplacement;
            i += n == 0 ? 1 : n;
            continue;
        }
        if (!escapeMarkup) {
            out.append(text + i, n);
            i += n;
            continue;
        }
        const char* entity = MarkupEntity(c);
        if (entity != nullptr)
            out += entity;
        else
            out.append(text + i, n);
        i += n;
    }
}

} // namespace

void AppendXmlText(std::string& out, const char* text, size_t length)
{
    Append(out, text, length, true);
}

void AppendXmlChars(std::string& out, const char* text, size_t length)
{
    Append(out, text, length, false);
}

void AppendMarkupEscaped(std::string& out, const char* text, size_t length)
{
    if (text == nullptr)
        return;
    for (size_t i = 0; i < length; ++i) {
        const char* entity = MarkupEntity(static_cast<unsigned char>(text[i]));
        if (entity != nullptr)
            out += entity;
        else
            out += text[i];
    }
}

bool IsValidUtf8(const char* text, size_t length)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length;) {
        uint32_t c = 0;
        const size_t n = DecodeSequence(p + i, length - i, &c);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

} // namespace Vellicor
