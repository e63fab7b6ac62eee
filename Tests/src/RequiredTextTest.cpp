// Required texts of whole-text patterns: what is read off the pattern's text, and that a text the
// required texts turn away is never one the pattern matches, over the collector's own patterns and
// patterns of every form the reading follows or gives up on.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PatternMatch.h"
#include "RequiredText.h"

namespace {

using Vellicor::RequiredText;

boost::regex Compile(const std::string& text, bool caseInsensitive = true)
{
    return boost::regex(text, caseInsensitive ? boost::regex::perl | boost::regex::icase
                                              : boost::regex::perl);
}

struct Case
{
    const char* pattern;
    std::vector<std::string> texts; // as compared; empty: every text passes
};

// The readers' claim patterns and the run's exclusions, as the collector compiles them.
const Case kCollectorPatterns[] = {
    {R"re(.*launcher\.db.*)re", {"launcher.db"}},
    {R"re(.*\.(tfil|torrent)$)re", {".tfil", ".torrent"}},
    {R"re(.*agent\.db.*)re", {"agent.db"}},
    {R"re(.*agent/product\.db.*)re", {"agent/product.db"}},
    {R"re(.*Log\/Setup-\d+-\d+\.log$)re", {"log/setup-"}},
    {R"re(.*(Logs\/Agent.*\.log|Logs\/Downloader\.log|Logs\/Launcher\.log|Log\/Setup.*\.log|Logs\/connection\.log|Logs\/Switcher\.log)$)re",
     {"logs/agent", "logs/downloader.log", "logs/launcher.log", "log/setup", "logs/connection.log",
      "logs/switcher.log"}},
    {R"re(.*\.(dll|exe)$)re", {".dll", ".exe"}},
    {R"re(.*\.plist$)re", {".plist"}},
    {R"re((.*M3Debug.txt)|(.*log.txt)|(.*\.db)|(.*config.*)|(.*\.log$)|(.*[\\\/]Logs[\\\/].*)|(.*config\.rvc.*)|(.*runonce\.rvc.*)|(.*shardlist\.rvc.*)|(.*shardlist\.dtf.*)|(.*\.mfil.*)|(.*\.info.*))re",
     {"m3debug", "log", ".db", "config", ".log", "logs", "config.rvc", "runonce.rvc",
      "shardlist.rvc", "shardlist.dtf", ".mfil", ".info"}},
    {".*Data/config/.*", {"data/config/"}},
    {".*/Cache/ADB/.*", {"/cache/adb/"}},
    {".*/BrowserCache/.*", {"/browsercache/"}},
    {".*/data/kvst/config/.*", {"/data/kvst/config/"}},
    {".*Thumbs.db", {"thumbs"}},
    {".*/chat.db", {"/chat"}},
};

// Forms the reading follows, and forms it gives up on (no required texts).
const Case kForms[] = {
    {"abc", {"abc"}},
    {"ab*c", {"a"}},
    {"ab+c", {"a"}},
    {"ab?cd", {"a"}},
    {"x{2,3}yz", {}},
    {"a.*?bc", {"bc"}},
    {"(ab|cd)ef", {"abef", "cdef"}},
    {"(ab|cd)+ef", {"ab", "cd"}},
    // Texts after more than one repeat, or after parts matched in many ways, are not used: the
    // matcher could give up before it reaches them.
    {".*a.*b", {"a"}},
    {"x*.*ab", {}},
    {"(a*)*(b*)*(c*)*(d*)*e", {}},
    {".*(x.*ab|cd)", {}},
    {"(ab|)x", {"abx", "x"}},
    {"a|b.*", {"a", "b"}},
    {"a|.*", {}},
    {"[]x]abc[^a-z]", {"abc"}},
    {"[[:alpha:]]+tail", {"tail"}},
    {R"re(\d+\.\w\sname)re", {"name"}},
    {R"re(\<word\>)re", {"word"}},
    {R"re(a\\b\|c)re", {"a\\b|c"}},
    {"^start$", {"start"}},
    {".*", {}},
    {"", {}},
    {"(?i)abc", {}},
    {"(a)\\1", {}},
    {"\\Qa.b\\E", {}},
};

TEST(RequiredText, TextsReadOffThePattern)
{
    for (const auto& cases :
         {std::vector<Case>(std::begin(kCollectorPatterns), std::end(kCollectorPatterns)),
          std::vector<Case>(std::begin(kForms), std::end(kForms))}) {
        for (const Case& c : cases) {
            EXPECT_EQ(c.texts, RequiredText(Compile(c.pattern)).Texts()) << c.pattern;
        }
    }
    // Without ignoring case the texts keep their case, and compare exactly.
    const RequiredText exact(Compile(R"re(.*Agent\.db)re", false));
    EXPECT_EQ(std::vector<std::string>{"Agent.db"}, exact.Texts());
    EXPECT_TRUE(exact.MayMatch("/x/Agent.db"));
    EXPECT_FALSE(exact.MayMatch("/x/agent.db"));
    const RequiredText folded(Compile(R"re(.*Agent\.db)re"));
    EXPECT_TRUE(folded.MayMatch("/x/AGENT.DB"));
    EXPECT_FALSE(folded.MayMatch("/x/agent_db"));
}

// Paths of the kinds the collector's patterns claim, then texts built from pieces of the patterns'
// literals in both cases, separators, digits, newlines and bytes above 0x7F, with a fixed
// pseudo-random draw.
std::vector<std::string> Subjects()
{
    std::vector<std::string> subjects = {
        "/g/launcher.db-wal",
        "/g/a.TORRENT",
        "/g/x/AGENT.DB",
        "/g/agent/product.db",
        "/g/Log/Setup-12-34.log",
        "/g/Logs/Agent-1.log",
        "/g/Logs/Switcher.log",
        "/g/bin/Game.EXE",
        "/g/Info.plist",
        "/g/M3Debug.txt",
        "/g/config.rvc.bak",
        "/g/Data/config/a",
        "/g/Cache/ADB/x",
        "/g/BrowserCache/y",
        "/g/data/kvst/config/z",
        "/g/Thumbs.db",
        "/g/chat.db",
        "/g/Logs/a\nb",
        "/g/Logs/Setup\n-1-2.log",
        "/g/x.log\n",
    };
    const std::vector<std::string> pieces = {
        "/",      "\\",      "Logs",    "logs",      "LOG",   "Log/Setup-", "12",    "-",
        ".log",   ".LOG",    ".db",     "launcher",  "agent", "product",    ".exe",  ".Dll",
        ".plist", "config",  ".rvc",    "runonce",   "Data",  "Cache/ADB",  "x",     "Thumbs",
        "chat",   "M3Debug", ".txt",    "shardlist", ".dtf",  ".mfil",      ".info", "\n",
        "\xc4",   "\xe4",    "torrent", ".tfil",     "Agent", "Downloader", "ab",    "cd",
        "ef",     "word",    " ",       "start",     "tail",  "name",       "1.",    "a\\b|c",
    };
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (int n = 0; n < 4000; ++n) {
        std::string subject;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int count = static_cast<int>(x % 9);
        for (int i = 0; i < count; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            subject += pieces[x % pieces.size()];
        }
        subjects.push_back(subject);
    }
    return subjects;
}

TEST(RequiredText, ATextTurnedAwayIsNeverMatched)
{
    const std::vector<std::string> subjects = Subjects();
    const std::vector<Case> collector(std::begin(kCollectorPatterns), std::end(kCollectorPatterns));
    const std::vector<Case> forms(std::begin(kForms), std::end(kForms));
    for (const std::vector<Case>& cases : {std::cref(collector), std::cref(forms)}) {
        for (const Case& c : cases) {
            for (const bool caseInsensitive : {true, false}) {
                const boost::regex pattern = Compile(c.pattern, caseInsensitive);
                const RequiredText required(pattern);
                size_t turnedAway = 0;
                size_t matched = 0;
                for (const std::string& subject : subjects) {
                    const bool matches = boost::regex_match(subject, pattern);
                    matched += matches ? 1 : 0;
                    if (required.MayMatch(subject))
                        continue;
                    ++turnedAway;
                    EXPECT_FALSE(matches) << c.pattern << " on " << subject;
                }
                // The filter does its work where the pattern requires something.
                if (!required.Texts().empty()) {
                    EXPECT_GT(turnedAway, 0u) << c.pattern;
                }
                if (caseInsensitive && &cases == &collector) {
                    EXPECT_GT(matched, 0u) << c.pattern;
                }
            }
        }
    }
}

// A path pattern answers as the pattern itself, with or without the results.
TEST(RequiredText, PathPatternAnswersAsTheRegularExpression)
{
    const std::vector<std::string> subjects = Subjects();
    for (const Case& c : kCollectorPatterns) {
        const Vellicor::PathPattern path(c.pattern, true);
        const boost::regex& pattern = path.Regex();
        for (const std::string& subject : subjects) {
            boost::smatch results;
            const bool expected = boost::regex_match(subject, pattern);
            EXPECT_EQ(expected, path.MatchWhole(subject, nullptr)) << c.pattern << " " << subject;
            EXPECT_EQ(expected, path.MatchWhole(subject, results, nullptr));
            if (expected) {
                EXPECT_EQ(subject, results.str(0));
            }
        }
    }
}

} // namespace
