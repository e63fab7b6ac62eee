// Tests of the preference key names of registry-style paths and of the pass phrase.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KeySettings.h"
#include "Registry/Registry.h"

namespace Registry = Vellicor::Registry;

TEST(Registry, KeyNamesAndSpellings)
{
    using Names = std::vector<std::string>;
    const struct
    {
        const char* what;
        std::string path;
        std::string name;
        std::string key;
        Names spellings;
    } cases[] = {
        {"empty path", "", "Value", "Value", {"Value"}},
        {"empty path, name with '\\'", "", "A\\B", "A/B", {"A/B"}},
        {"'\\' path",
         "Launcher\\Settings",
         "Value",
         "Launcher/Settings/Value",
         {"Launcher/Settings/Value"}},
        {"'/' path",
         "Launcher/Settings",
         "Value",
         "Launcher/Settings/Value",
         {"Launcher/Settings/Value"}},
        {"path ending in '/'", "Launcher/", "Value", "Launcher/Value", {"Launcher/Value"}},
        {"path ending in '\\'", "Launcher\\", "Value", "Launcher/Value", {"Launcher/Value"}},
        {"prefix removed",
         "Software\\Kestrave Entertainment\\Orvanto\\EncryptionKey",
         "CacheDatabase",
         "EncryptionKey/CacheDatabase",
         {"EncryptionKey/CacheDatabase"}},
        {"prefix removed, '/' path",
         "Software/Kestrave Entertainment/Orvanto",
         "Value",
         "Value",
         {"Value"}},
        {"the prefix alone", "Software\\Kestrave Entertainment\\Orvanto\\", "", "", {""}},
        {"prefix only at the start",
         "Other\\Software\\Kestrave Entertainment\\Orvanto",
         "V",
         "Other/Software/Kestrave Entertainment/Orvanto/V",
         {"Other/Software/Kestrave Entertainment/Orvanto/V"}},
        {"prefix is case-sensitive",
         "software\\Kestrave Entertainment\\Orvanto",
         "V",
         "software/Kestrave Entertainment/Orvanto/V",
         {"software/Kestrave Entertainment/Orvanto/V"}},
        {"shorter than the prefix",
         "Software\\Kestrave",
         "V",
         "Software/Kestrave/V",
         {"Software/Kestrave/V"}},
        {"UTF-8 and Latin-1 spellings",
         "Caf\xc3\xa9",
         "V",
         "Caf\xc3\xa9/V",
         {"Caf\xc3\xa9/V", "Caf\xc3\x83\xc2\xa9/V"}},
        {"not UTF-8: Latin-1 only", "Caf\xe9", "V", "Caf\xe9/V", {"Caf\xc3\xa9/V"}},
        {"overlong form: Latin-1 only", "\xc0\xaf", "V", "\xc0\xaf/V", {"\xc3\x80\xc2\xaf/V"}},
        {"surrogate: Latin-1 only",
         "\xed\xa0\x80",
         "V",
         "\xed\xa0\x80/V",
         {"\xc3\xad\xc2\xa0\xc2\x80/V"}},
        {"cut sequence: Latin-1 only", "A", "\xe2\x82", "A/\xe2\x82", {"A/\xc3\xa2\xc2\x82"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Registry::KeyName(c.path, c.name), c.key) << c.what;
        EXPECT_EQ(Registry::KeyNames(c.path, c.name), c.spellings) << c.what;
    }
}

TEST(Registry, PassPhraseFromTheLoginName)
{
    const uint8_t* constant = Vellicor::KeySettings::k_passPhraseConstant;
    const struct
    {
        const char* login;
        size_t mixed; // bytes of the constant that the name changes
    } cases[] = {
        {"", 0},
        {"root", 4},
        {"sixteen-letters!", 16},
        {"a-much-longer-login-name", 16},
    };
    for (const auto& c : cases) {
        uint8_t passPhrase[Registry::k_passPhraseLength];
        Registry::MakePassPhrase(c.login, passPhrase);
        for (size_t i = 0; i < Registry::k_passPhraseLength; ++i) {
            const uint8_t expected =
                i < c.mixed ? static_cast<uint8_t>(constant[i] ^ static_cast<uint8_t>(c.login[i]))
                            : constant[i];
            EXPECT_EQ(passPhrase[i], expected) << c.login << " byte " << i;
        }
    }
    uint8_t passPhrase[Registry::k_passPhraseLength];
    Registry::MakePassPhrase(nullptr, passPhrase);
    EXPECT_EQ(memcmp(passPhrase, constant, sizeof passPhrase), 0);
}
