// The process-list filter: which lines a set of install folders keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "Run/ProcessLogFilter.h"

TEST(FilterProcessLog, LineSelection)
{
    struct Case
    {
        const char* name;
        std::string input;
        std::vector<std::string> roots;
        std::string expected;
    };
    // The header gets no special treatment: it names no root, so it is dropped like any other line
    // that doesn't match.
    const std::string header = "  PID TT           TIME COMMAND\n";
    // A root matches anywhere in a line, without regard to case: "/A/B" keeps " 1 ? 0 /a/b", and
    // "Game.exe" keeps a line with "game.EXE" in its middle.
    const std::vector<Case> cases = {
        {"no roots", header + "  1 ?  00:00:01 /sbin/init\n", {}, "No known processes found."},
        {"nothing matches",
         header + "  1 ?  00:00:01 /sbin/init\n",
         {"/Applications/Varnhold Realms"},
         "No known processes found."},
        {"mixed case",
         header + " 42 ?  00:00:09 /APPLICATIONS/varnhold REALMS/Varnhold.app/Contents/MacOS/v\n" +
             " 43 ?  00:00:00 /bin/sh\n",
         {"/Applications/Varnhold Realms"},
         " 42 ?  00:00:09 /APPLICATIONS/varnhold REALMS/Varnhold.app/Contents/MacOS/v\n"},
        {"regular-expression characters are literal",
         " 7 ? 0 /opt/Games (x86)/a+b/game\n 8 ? 0 /opt/Games x86/aab/game\n",
         {"/opt/Games (x86)/a+b"},
         " 7 ? 0 /opt/Games (x86)/a+b/game\n"},
        {"a dot is not a wildcard",
         " 9 ? 0 /games/m3xdata/run\n",
         {"/games/m3.data"},
         "No known processes found."},
        {"empty lines and a last line without its end",
         "\n\n 5 ? 0 /install/bin/game\n\n 6 ? 0 /install/bin/tool",
         {"/install"},
         " 5 ? 0 /install/bin/game\n 6 ? 0 /install/bin/tool\n"},
        {"a line matching two roots is kept once",
         " 5 ? 0 /install/beta/bin/game\n",
         {"/install", "/install/beta"},
         " 5 ? 0 /install/beta/bin/game\n"},
        {"an empty root matches nothing", " 5 ? 0 /bin/true\n", {""}, "No known processes found."},
        {"empty input", "", {"/install"}, "No known processes found."},
        {"roots at the end of a line, longer than it, or not starting with a separator",
         " 1 ? 0 /a/b\n 2 ? 0 x\n 3 ? 0 run game.EXE now\n",
         {"/A/B", "a much longer root than any line", "Game.exe"},
         " 1 ? 0 /a/b\n 3 ? 0 run game.EXE now\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole result: kept lines stay in order with their own spelling, each closed
        // by a line end even if the input's last one had none. When nothing is kept, a fixed
        // sentence without a line end takes their place.
        EXPECT_EQ(Vellicor::FilterProcessLines(c.input, c.roots), c.expected);
    }
}

// Many roots of many lengths against many lines: the lines kept are those in which a plain
// search, without regard to case, finds one of the roots.
TEST(FilterProcessLog, ManyRootsKeepWhatASearchFinds)
{
    // The fixed seed gives the same roots and lines in each run, so a failure can be repeated.
    std::mt19937 random(51);
    // A few characters, two letters in both cases, make chance matches and near misses frequent.
    // There is no line end among them, so one text is one line.
    const std::string alphabet = "/aAbB.c ";
    auto text = [&](size_t length) {
        std::string out;
        for (size_t i = 0; i < length; ++i)
            out += alphabet[random() % alphabet.size()];
        return out;
    };
    std::vector<std::string> roots;
    for (int i = 0; i < 300; ++i)
        roots.push_back(text(4 + random() % 6));
    std::string input;
    std::string expected;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    auto folded = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 1 to 40 and the roots' from 4 to 9, so some lines are shorter than
        // every root.
        const std::string line = text(1 + random() % 40);
        input += line + "\n";
        // The slow but plain answer to compare with: fold both sides and search for each root in
        // turn.
        const bool found = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
            return folded(line).find(folded(root)) != std::string::npos;
        });
        if (found)
            expected += line + "\n";
    }
    // Some lines must match and some must not. With no match the filter would return its fixed
    // sentence, and with all matching a filter that keeps everything would pass.
    ASSERT_FALSE(expected.empty());
    ASSERT_NE(expected.size(), input.size());
    EXPECT_EQ(Vellicor::FilterProcessLines(input, roots), expected);
}
