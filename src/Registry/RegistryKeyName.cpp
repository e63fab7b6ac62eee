// Preference key names of registry-style paths and their two spellings.
#include "Registry/Registry.h"

#include <cstring>

#include "Platform/Preferences/Preferences.h"

namespace Vellicor::Registry {

bool IsValidUTF8(const std::string& bytes)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        size_t length;
        uint32_t low = 0x80, high = 0xBF; // the range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (n - i < length || p[i + 1] < low || p[i + 1] > high)
            return false;
        for (size_t k = 2; k < length; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

std::string KeyName(const std::string& path, const std::string& name)
{
    std::string key;
    if (path.empty()) {
        key = name;
    } else {
        key = path;
        if (key.back() != '\\' && key.back() != '/')
            key += '\\';
        key += name;
    }
    for (char& c : key)
        if (c == '\\')
            c = '/';
    const size_t prefixLength = strlen(k_keyPrefix);
    if (key.size() >= prefixLength && key.compare(0, prefixLength, k_keyPrefix) == 0)
        key.erase(0, prefixLength);
    return key;
}

std::vector<std::string> KeyNames(const std::string& path, const std::string& name)
{
    const std::string key = KeyName(path, name);
    std::vector<std::string> spellings;
    std::string legacy = Platform::Preferences::Latin1ToUTF8(key);
    if (IsValidUTF8(key)) {
        spellings.push_back(key);
        if (legacy != key)
            spellings.push_back(std::move(legacy));
    } else {
        spellings.push_back(std::move(legacy));
    }
    return spellings;
}

} // namespace Vellicor::Registry
