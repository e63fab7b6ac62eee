// Value kinds of the preference listing and the legacy 8-bit spelling of key names.
#include "Platform/Preferences/Preferences.h"

namespace Platform::Preferences {

// Two stateless helpers. One folds property-list types into the coarser listing kinds: integers
// and reals both become Number, while booleans, dates and containers fall to Other. The other
// re-encodes 8-bit text as UTF-8.
Kind KindOf(const PropertyList::Value& value)
{
    switch (value.GetType()) {
    case PropertyList::Type::String:
        return Kind::String;
    case PropertyList::Type::Data:
        return Kind::Data;
    case PropertyList::Type::Integer:
    case PropertyList::Type::Real:
        return Kind::Number;
    default:
        return Kind::Other;
    }
}

std::string Latin1ToUTF8(const std::string& bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            // The top two bits go into the lead byte, the low six into the second: 0xE9 becomes
            // 0xC3 0xA9.
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

} // namespace Platform::Preferences
