// Whole-path pattern matching: case-insensitive whole matches, and a match the library gives up on
// counting as no match with a warning.
#include <gtest/gtest.h>

#include <string>

#include "CollectorMessages.h"
#include "PatternMatch.h"
#include "Readers/FileReaderBase.h"

namespace {

using TestCollector::Messages;

// Nested repeats that make the matcher give up on a long subject.
constexpr const char* kRunaway = "(a*)*(b*)*(c*)*(d*)*e";

TEST(PatternMatch, WholeCaseInsensitiveMatch)
{
    const boost::regex pattern = Vellicor::CompilePattern(".*/Interface/.*");
    EXPECT_TRUE(Vellicor::MatchWhole(pattern, std::string("/g/INTERFACE/x"), nullptr));
    EXPECT_FALSE(Vellicor::MatchWhole(pattern, std::string("/g/Interface"), nullptr));
    const boost::regex partial = Vellicor::CompilePattern("abc");
    EXPECT_FALSE(Vellicor::MatchWhole(partial, std::string("xabcx"), nullptr));
}

TEST(PatternMatch, LibraryFailureIsNoMatchAndAWarning)
{
    Messages messages;
    const boost::regex pattern = Vellicor::CompilePattern(kRunaway);
    const std::string subject(3000, 'a');
    EXPECT_FALSE(Vellicor::MatchWhole(pattern, subject, &messages.reporter));
    EXPECT_EQ(messages.Count(Vellicor::Warning), 1u);
    EXPECT_TRUE(messages.Contains(Vellicor::Warning, "regex_match failed on aaa"));
    EXPECT_FALSE(Vellicor::MatchWhole(pattern, subject, nullptr));

    // A reader whose claim pattern gives up does not claim the path.
    class Runaway : public Vellicor::FileReaderBase
    {
    public:
        explicit Runaway(Vellicor::MessageReporter& r) : FileReaderBase(r, "x", kRunaway, 1) {}
    } reader(messages.reporter);
    boost::smatch results;
    EXPECT_FALSE(reader.Match(subject, results));
    EXPECT_TRUE(reader.Files().empty());
    EXPECT_EQ(messages.Count(Vellicor::Warning), 2u);
}

} // namespace
