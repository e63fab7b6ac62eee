// Whole runs in different locales: the C1 controls of names (U+0080 to U+009F in UTF-8, bytes 0x80
// to 0x9F in Latin-1) reach the terminal escaped in each of them, and so do the names the
// launcher's databases give; a locale the C library lacks never brings the window module (and
// GTK) into a terminal run; and the sanitizer build run with LOCPATH ends with the run's status.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "RunSupport.h"
#include "Support/TempFolder.h"

namespace {

using TestRun::Environment;
using TestRun::FixtureRun;
using TestRun::ListFiles;
using TestRun::Outcome;

// The length of the well-formed UTF-8 character at text[i], 0 when none starts there (by the
// Unicode standard's table of well-formed byte sequences).
size_t Utf8Length(const std::string& text, size_t i)
{
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char b = at(0);
    const auto in = [&](size_t k, unsigned lo, unsigned hi) {
        return i + k < text.size() && at(k) >= lo && at(k) <= hi;
    };
    if (b >= 0xc2 && b <= 0xdf)
        return in(1, 0x80, 0xbf) ? 2 : 0;
    if (b >= 0xe0 && b <= 0xef) {
        const unsigned lo = b == 0xe0 ? 0xa0 : 0x80;
        const unsigned hi = b == 0xed ? 0x9f : 0xbf;
        return in(1, lo, hi) && in(2, 0x80, 0xbf) ? 3 : 0;
    }
    if (b >= 0xf0 && b <= 0xf4) {
        const unsigned lo = b == 0xf0 ? 0x90 : 0x80;
        const unsigned hi = b == 0xf4 ? 0x8f : 0xbf;
        return in(1, lo, hi) && in(2, 0x80, 0xbf) && in(3, 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

// "offset: what" with the byte or code point in hexadecimal.
std::string Found(size_t offset, const char* what, unsigned value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%zu: %s%02X", offset, what, value);
    return text;
}

// The first C1 control a terminal would act on, as "offset: what", or "" for none. A terminal of
// one-byte characters (Latin-1) takes every byte 0x80 to 0x9F as one; a UTF-8 terminal takes
// U+0080 to U+009F, and a byte 0x80 to 0x9F outside any character may be taken as one too.
std::string FirstRawC1(const std::string& text, bool oneByteCharacters)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (oneByteCharacters || b < 0x80) {
            if (b >= 0x80 && b <= 0x9f)
                return Found(i, "byte 0x", b);
            ++i;
            continue;
        }
        const size_t length = Utf8Length(text, i);
        if (length == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return Found(i, "U+00", static_cast<unsigned char>(text[i + 1]));
        if (length == 0 && b <= 0x9f)
            return Found(i, "stray byte 0x", b);
        i += length ? length : 1;
    }
    return "";
}

// A Latin-1 locale compiled by localedef into the folder (for LOCPATH); false when it cannot be.
bool MakeLatin1Locale(const std::string& folder)
{
    const std::string command =
        "localedef -i en_US -f ISO-8859-1 '" + folder + "/en_US.ISO-8859-1' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

struct LocaleCase
{
    const char* what;
    Environment environment;
    bool oneByteCharacters;
};

} // namespace

// File names holding C1 controls, as a lone byte 0x9B (CSI in Latin-1) and as U+009B in UTF-8,
// beside names with ordinary non-ASCII letters: in the C locale, in a UTF-8 one and in a Latin-1
// one (run with LOCPATH, which also shows that the sanitizer build's run then ends cleanly), no
// C1 control reaches the terminal raw, and what is no control is shown as it is.
TEST(Locales, C1ControlsOfNamesAreEscapedInEveryLocale)
{
    TestSupport::TempFolder locales;
    std::vector<LocaleCase> cases = {
        {"C", {{"LC_ALL", "C"}}, false},
        {"UTF-8", {{"LC_ALL", "C.UTF-8"}}, false},
    };
    const bool latin1 = MakeLatin1Locale(locales.Root());
    if (latin1)
        cases.push_back(
            {"Latin-1", {{"LC_ALL", "en_US.ISO-8859-1"}, {"LOCPATH", locales.Root()}}, true});
    for (const LocaleCase& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureRun fixture;
        const std::string logs = "root/Applications/Varnhold Realms/Logs/";
        fixture.Tree().File(logs + "latin\x9b"
                                   "2J.log",
                            "a\n");
        fixture.Tree().File(logs + "utf\xc2\x9b"
                                   "2J.log",
                            "b\n");
        fixture.Tree().File(logs + "caf\xc4\x9b.log", "c\n"); // U+011B, whose second byte is 0x9B
        fixture.Tree().File(logs + "caf\xc3\xa9.log", "d\n"); // U+00E9
        const Outcome run = fixture.RunCollector({}, c.environment);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(FirstRawC1(run.out + run.err, c.oneByteCharacters), "");
        EXPECT_NE(run.out.find("/latin\\x9b2J.log\n"), std::string::npos) << run.out;
        if (c.oneByteCharacters) {
            EXPECT_NE(run.out.find("/utf\xc2\\x9b"
                                   "2J.log\n"),
                      std::string::npos);
            EXPECT_NE(run.out.find("/caf\xc4\\x9b.log\n"), std::string::npos);
        } else {
            EXPECT_NE(run.out.find("/utf\\xc2\\x9b2J.log\n"), std::string::npos);
            EXPECT_NE(run.out.find("/caf\xc4\x9b.log\n"), std::string::npos);
        }
        EXPECT_NE(run.out.find("/caf\xc3\xa9.log\n"), std::string::npos);
    }
    if (!latin1)
        GTEST_SKIP() << "localedef cannot make a Latin-1 locale here; C and UTF-8 were run";
}

// An install folder named in agent.db with ESC and CSI in it: the verbose lines that name it show
// both escaped, in a UTF-8 locale.
TEST(Locales, NamesFromTheDatabasesAreEscaped)
{
    FixtureRun fixture;
    const std::string folder = fixture.Dir() + "/games/\x1b[2J\xc2\x9b"
                                               "1;1Hgame";
    fixture.Tree().File("root/Users/Shared/Orvanto/Agent/agent.db",
                        "{\"install_dir\": \"" + folder +
                            "\",\n \"uninstall_path\": \"relative\x1b[H\"}\n");
    const Outcome run = fixture.RunCollector({"-v"}, {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::string shown = fixture.Dir() + "/games/\\x1b[2J\\xc2\\x9b1;1Hgame";
    EXPECT_NE(run.out.find("agent.db dependency: " + shown + "\n"), std::string::npos) << run.out;
    EXPECT_NE(
        run.out.find("agent.db dependency skipped, not an absolute folder: relative\\x1b[H\n"),
        std::string::npos)
        << run.out;
    EXPECT_EQ(FirstRawC1(run.out + run.err, false), "");
    EXPECT_EQ((run.out + run.err).find('\x1b'), std::string::npos);
}

// LANG or LC_ALL naming a locale the C library does not have, with no display: the run goes on in
// the terminal in the C locale with one warning, and neither the window module nor GTK is loaded
// (the dynamic linker's record of the files it loaded names neither).
TEST(Locales, ALocaleTheCLibraryLacksNeverLoadsTheWindowModule)
{
    std::vector<Environment> cases = {{{"LANG", "xx_XX.UTF-8"}}};
    // de_DE.UTF-8 only where it is not installed.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        cases.push_back({{"LC_ALL", "de_DE.UTF-8"}});
    std::setlocale(LC_ALL, "C");
    for (Environment environment : cases) {
        SCOPED_TRACE(environment.begin()->second.value());
        FixtureRun fixture;
        TestSupport::TempFolder trace;
        environment["LD_DEBUG"] = "files";
        environment["LD_DEBUG_OUTPUT"] = trace.Root() + "/ld";
        const Outcome run = fixture.RunCollector({}, environment);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "WARNING: The locale the environment names is not supported by the C "
                           "library; the C locale is used.\n");
        EXPECT_NE(run.out.find("\nLog collection complete.\n"), std::string::npos);
        const std::vector<std::string> files = ListFiles(trace.Root());
        ASSERT_FALSE(files.empty()) << "the dynamic linker wrote no record";
        for (const std::string& file : files) {
            const std::string loaded = TestRun::ReadFile(trace.Root() + "/" + file);
            EXPECT_EQ(loaded.find("vellicor-window.so"), std::string::npos) << file;
            EXPECT_EQ(loaded.find("libgtk-3.so"), std::string::npos) << file;
        }
    }
}
