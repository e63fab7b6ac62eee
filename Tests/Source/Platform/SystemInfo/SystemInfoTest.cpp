// Tests of the system-facts layer: user names, release parsing, product info, processes,
// processors.
#include <gtest/gtest.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Platform/PropertyList/PropertyList.h"
#include "Platform/SystemInfo/Machine.h"
#include "Platform/SystemInfo/OperatingSystem.h"
#include "Platform/SystemInfo/Processes.h"
#include "Platform/SystemInfo/Processor.h"
#include "Platform/SystemInfo/User.h"
#include "Support/TempFolder.h"

namespace SI = Platform::SystemInfo;

// Runs each parser on fixed text with known results, and checks queries about the running machine
// against the C library, against one another or against loose bounds, because their values differ
// from host to host. The parser cases come first where a query builds on the same format, so the
// user name test can take FullNameFromGecos as its reference. Callers supply the output buffers,
// and the tests pin down what these hold after failure, missing values and truncation. The product
// info test also changes the process environment for the length of one call.
TEST(SystemInfo, FullNameFromGecos)
{
    // An "&" becomes the login with its first letter capitalised, so "& Smith" with "bob" gives
    // "Bob Smith". The name ends at the first comma, which leaves ",Room only" empty and therefore
    // false.
    struct Case
    {
        const char* gecos;
        const char* login;
        const char* expected; // null: false
    } cases[] = {
        {"Ann Lee,Room 4,555-1234,", "ann", "Ann Lee"},
        {"& Smith", "bob", "Bob Smith"},
        {"&&", "x", "XX"},
        {"Plain", "", "Plain"},
        {"", "root", nullptr},
        {",Room only", "root", nullptr},
        {nullptr, "root", nullptr},
    };
    for (const Case& c : cases) {
        // The junk shows that a failing call empties the buffer itself.
        char out[64] = "junk";
        bool ok = SI::FullNameFromGecos(c.gecos, c.login, out, sizeof out);
        EXPECT_EQ(ok, c.expected != nullptr) << (c.gecos ? c.gecos : "(null)");
        EXPECT_STREQ(out, c.expected ? c.expected : "");
    }
    char small[4];
    // The name needs 12 bytes with its terminator; a buffer of 4 makes the call fail instead of
    // cutting the name.
    EXPECT_FALSE(SI::FullNameFromGecos("Longer name", "x", small, sizeof small));
}

TEST(SystemInfo, UserNamesMatchThePasswordEntry)
{
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    char login[256];
    ASSERT_TRUE(SI::GetLoginName(login, sizeof login));
    EXPECT_STREQ(login, pw->pw_name);
    char expected[256], actual[256];
    // An account without a full name must give false and an empty string from both calls.
    bool has = SI::FullNameFromGecos(pw->pw_gecos, pw->pw_name, expected, sizeof expected);
    EXPECT_EQ(SI::GetUserFullName(actual, sizeof actual), has);
    EXPECT_STREQ(actual, expected);
}

TEST(SystemInfo, ReleaseNumbers)
{
    // Missing numbers count as 0 and a fourth is ignored: "4.19" gives 4, 19, 0. Text that does
    // not start with a digit fails.
    struct Case
    {
        const char* release;
        bool ok;
        int32_t major, minor, patch;
    } cases[] = {
        {"6.1.0-18-amd64", true, 6, 1, 0},
        {"5.15.153.1-microsoft-standard-WSL2", true, 5, 15, 153},
        {"4.19", true, 4, 19, 0},
        {"3", true, 3, 0, 0},
        {"6.1.x", true, 6, 1, 0},
        {"v6.1", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects -1, so a missing part passes only if the parser writes its 0.
        int32_t a = -1, b = -1, d = -1;
        EXPECT_EQ(SI::ParseReleaseNumbers(c.release, &a, &b, &d), c.ok) << c.release;
        if (c.ok) {
            EXPECT_EQ(a, c.major) << c.release;
            EXPECT_EQ(b, c.minor) << c.release;
            EXPECT_EQ(d, c.patch) << c.release;
        }
    }
    int32_t major = 0;
    EXPECT_TRUE(SI::GetKernelVersion(&major, nullptr, nullptr));
    EXPECT_GE(major, 2);
}

TEST(SystemInfo, OsReleaseValuesAreUnquoted)
{
    // The text itself holds backslashes before the inner quotes, a carriage return and a
    // commented-out key, none of which may reach the name.
    const char* text = "NAME=\"Debian GNU/Linux\"\n"
                       "# PRETTY_NAME=commented\n"
                       "PRETTY_NAME=\"Debian GNU/Linux 12 (\\\"bookworm\\\")\"\r\n"
                       "VERSION_ID='12'\n";
    char name[128], build[32];
    ASSERT_TRUE(SI::ParseOsRelease(text, name, sizeof name, build, sizeof build));
    EXPECT_STREQ(name, "Debian GNU/Linux 12 (\"bookworm\")");
    EXPECT_STREQ(build, "12");
    // Absent keys still succeed, and must clear the values left by the previous call.
    ASSERT_TRUE(SI::ParseOsRelease("ID=x\n", name, sizeof name, build, sizeof build));
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(build, "");
    // Values are cut to the buffer.
    char tiny[6];
    ASSERT_TRUE(SI::ParseOsRelease(text, tiny, sizeof tiny, nullptr, 0));
    EXPECT_STREQ(tiny, "Debia");
}

TEST(SystemInfo, ProductInfoPrefersTheSystemVersionList)
{
    TestSupport::TempFolder folder;
    const std::string root = folder.Root();
    folder.Folder("System/Library/CoreServices");
    Platform::PropertyList::Value list = Platform::PropertyList::Value::MakeDictionary();
    list.Set("ProductName", Platform::PropertyList::Value::MakeString("Mac OS X"));
    list.Set("ProductBuildVersion", Platform::PropertyList::Value::MakeString("17G65"));
    ASSERT_TRUE(Platform::PropertyList::WriteFile(
        (root + "/System/Library/CoreServices/SystemVersion.plist").c_str(), list,
        Platform::PropertyList::Format::Xml));
    char name[128], build[32];
    setenv("VELLICOR_SYSTEM_ROOT", root.c_str(), 1);
    bool ok = SI::GetProductInfo(name, sizeof name, build, sizeof build);
    // Unset before the assertion, which would otherwise leave the test with the temporary root
    // still in force.
    unsetenv("VELLICOR_SYSTEM_ROOT");
    ASSERT_TRUE(ok);
    EXPECT_STREQ(name, "Mac OS X");
    EXPECT_STREQ(build, "17G65");

    // Without it the os-release file answers (every Debian machine has one).
    ASSERT_TRUE(SI::GetProductInfo(name, sizeof name, build, sizeof build));
    EXPECT_STRNE(name, "");
}

TEST(SystemInfo, ProcessFactsOfThisProcess)
{
    int32_t self = static_cast<int32_t>(getpid());
    EXPECT_TRUE(SI::ProcessExists(self));
    EXPECT_FALSE(SI::ProcessExists(0));
    EXPECT_FALSE(SI::ProcessExists(-1));

    char name[64];
    ASSERT_TRUE(SI::GetProcessName(self, name, sizeof name));
    char exe[1024];
    ASSERT_TRUE(SI::GetProcessExecutable(self, exe, sizeof exe));
    std::string base = std::string(exe).substr(std::string(exe).rfind('/') + 1);
    // Linux keeps at most 15 bytes of a process name, so a longer executable name is cut before
    // comparing.
    EXPECT_EQ(std::string(name), base.substr(0, 15));

    int64_t started = 0;
    ASSERT_TRUE(SI::GetProcessStartTime(self, &started));
    time_t now = time(nullptr);
    EXPECT_LE(started, now + 1);
    EXPECT_GT(started, now - 24 * 3600); // this test process started today

    struct Search
    {
        int32_t pid;
        bool found;
    } search{self, false};
    // The callback returns false to stop at the match; stopping early still counts as success.
    ASSERT_TRUE(SI::ForEachProcess(
        [](int32_t pid, const char*, void* param) {
            auto* s = static_cast<Search*>(param);
            s->found = s->found || pid == s->pid;
            return !s->found;
        },
        &search));
    EXPECT_TRUE(search.found);
}

TEST(SystemInfo, ProcessorCountsAndIdentity)
{
    EXPECT_GE(SI::GetLogicalProcessorCount(), 1);
    int32_t physical = SI::GetPhysicalCoreCount();
    EXPECT_LE(physical, SI::GetLogicalProcessorCount());
    // A core count of 0 means no usable bound, so 1024 stands in.
    EXPECT_LE(SI::GetPackageCount(), physical > 0 ? physical : 1024);
    char machine[65];
    ASSERT_TRUE(SI::GetMachineArchitecture(machine, sizeof machine));
    char host[256];
    EXPECT_TRUE(SI::GetMachineName(host, sizeof host));
#if defined(__x86_64__)
    SI::CpuIdentity id;
    ASSERT_TRUE(SI::GetCpuIdentity(&id));
    EXPECT_EQ(strlen(id.vendor), 12u);
    EXPECT_TRUE(id.sse2);
    EXPECT_TRUE(id.longMode);
    EXPECT_GT(id.family, 0);
    // The stepping is the signature's low four bits: 0x906EA gives 10.
    EXPECT_EQ(id.stepping, id.signature & 0xF);
    EXPECT_TRUE(SI::Is64BitMachine());
#endif
}
