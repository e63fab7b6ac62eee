// Message channel: delivery with the user data, the silent reporter and the out-of-memory text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessageReporter.h"

namespace {

struct Received
{
    Vellicor::LogMessage kind;
    std::string text;
    void* userData;
};

Vellicor::MessageReporter Recording(std::vector<Received>* out, void* userData)
{
    Vellicor::MessageReporter reporter;
    reporter.m_callback = [out](Vellicor::LogMessage kind, void* text, void* user) {
        out->push_back({kind, static_cast<const char*>(text), user});
    };
    reporter.m_userData = userData;
    return reporter;
}

TEST(MessageChannel, EveryKindReachesTheCallbackWithTheUserData)
{
    EXPECT_EQ(Vellicor::Info, 0);
    EXPECT_EQ(Vellicor::Warning, 1);
    EXPECT_EQ(Vellicor::Report, 2);
    EXPECT_EQ(Vellicor::Progress, 3);

    std::vector<Received> received;
    int marker = 0;
    const Vellicor::MessageReporter reporter = Recording(&received, &marker);
    const Vellicor::LogMessage kinds[] = {Vellicor::Info, Vellicor::Warning, Vellicor::Report,
                                          Vellicor::Progress};
    for (Vellicor::LogMessage kind : kinds)
        reporter.Send(kind, "text");
    reporter.SendFormat(Vellicor::Progress, "%s %d", "n", 5);
    ASSERT_EQ(received.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(received[i].kind, kinds[i]);
        EXPECT_EQ(received[i].text, "text");
        EXPECT_EQ(received[i].userData, &marker);
    }
    EXPECT_EQ(received[4].text, "n 5");
}

TEST(MessageChannel, EmptyReporterAcceptsEverything)
{
    const Vellicor::MessageReporter silent;
    EXPECT_TRUE(silent.IsSilent());
    silent.Send(Vellicor::Warning, "nobody hears this");
    silent.SendFormat(Vellicor::Info, "%s", "nor this");
    Vellicor::ReportOutOfMemory(silent, "LogBundleInit");
}

TEST(MessageChannel, OutOfMemoryIsAWarningNamingTheStep)
{
    std::vector<Received> received;
    const Vellicor::MessageReporter reporter = Recording(&received, nullptr);
    Vellicor::ReportOutOfMemory(reporter, "LogBundleInit");
    Vellicor::ReportOutOfMemory(reporter, std::string(2000, 'x').c_str());
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].kind, Vellicor::Warning);
    EXPECT_EQ(received[0].text, "LogBundleInit: out of memory");
    // Formatted into 1024 bytes.
    EXPECT_EQ(received[1].text.size(), 1023u);
}

} // namespace
