// Blocking requests against nginx as users meet them: a body sent in another coding unasked,
// certificates that are trusted, untrusted or made out to another name, a port where no server
// listens, and a range over https through squid's tunnel. The reason of each failure reaches the
// caller's error stack, and the result codes tell the kinds apart. Each test skips itself when
// nginx (or squid) is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Packages/URL/HttpClient.h"
#include "Support/ChildProcess.h"
#include "Support/Http/RealServers.h"
#include "Support/NewestError.h"
#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "System/Debug/ErrorStack.h"

namespace {

constexpr const char* k_Nginx = "/usr/sbin/nginx";

struct Answer
{
    bool ok;
    int32_t result;
    std::string body;
    std::string error; // the newest entry of the error stack
};

// A blocking GET of the URL (of the bytes first to last when first is not -1), as the client's
// callers make one; the answer's status and range go to the last two.
Answer Get(const std::string& url, int64_t first = -1, int64_t last = -1, int32_t* status = nullptr,
           Kestrave::URL::ContentRange* range = nullptr)
{
    auto buffer = std::make_shared<Kestrave::URL::StringBuffer>();
    auto callback = Kestrave::URL::Get(buffer, 10000);
    callback->m_Range = {first, last};
    Kestrave::Debug::ErrorStackSetTop(nullptr);
    Answer answer;
    answer.ok = Kestrave::URL::PlatformRequest(url.c_str(), callback);
    answer.result = callback->m_Result;
    answer.body = buffer->Text();
    answer.error = TestSupport::NewestErrorText();
    if (status)
        *status = callback->m_HttpStatus;
    if (range)
        *range = callback->m_ContentRange;
    return answer;
}

TEST(UrlRealServer, AWholeFileGetDecodesABodySentInAnotherCoding)
{
    if (!TestSupport::Installed(k_Nginx))
        GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
    TestSupport::TempFolder root;
    std::string text;
    for (int line = 0; text.size() < 100 * 1024; ++line)
        text += "line " + std::to_string(line) + "\n";
    root.File("f.txt", text);
    TestSupport::Child gzip("/bin/gzip", {"-k", "-9", root.Path("f.txt")});
    ASSERT_TRUE(gzip.Wait().ExitedWith(0));
    TestSupport::NginxServer nginx(root.Root(), {"gzip_static always;", "", ""});
    const Answer answer = Get(nginx.Url("/f.txt"));
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.body == text) << answer.body.size() << " bytes";
}

TEST(UrlRealServer, CertificateAndConnectionFailuresSayWhy)
{
    if (!TestSupport::Installed(k_Nginx))
        GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
    TestSupport::TestAuthority authority;
    TestSupport::TempFolder root;
    root.File("f.txt", "the file");
    TestSupport::NginxServer right(root.Root(), {"", authority.rightCert, authority.rightKey});
    TestSupport::NginxServer misnamed(root.Root(),
                                      {"", authority.misnamedCert, authority.misnamedKey});
    const std::string nobody =
        "https://127.0.0.1:" + std::to_string(TestSupport::FreeLoopbackPort()) + "/f.txt";
    struct Case
    {
        const char* name;
        std::string url;
        bool trusted; // the test authority is trusted
        int32_t result;
        const char* word; // in the error
    };
    const Case cases[] = {
        {"trusted", right.Url("/f.txt"), true, Kestrave::URL::RESULT_SUCCESS, ""},
        {"untrusted", right.Url("/f.txt"), false, Kestrave::URL::RESULT_FAILURE,
         "SSL certificate problem"},
        {"another name", misnamed.Url("/f.txt"), true, Kestrave::URL::RESULT_FAILURE,
         "subject name"},
        {"no server", nobody, true, Kestrave::URL::RESULT_NO_CONNECTION, "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::ScopedEnv trust("SSL_CERT_FILE",
                                     c.trusted ? authority.caFile.c_str() : nullptr);
        const Answer answer = Get(c.url);
        EXPECT_EQ(answer.result, c.result);
        if (c.result == Kestrave::URL::RESULT_SUCCESS) {
            EXPECT_TRUE(answer.ok) << answer.error;
            EXPECT_EQ(answer.body, "the file");
            continue;
        }
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error.rfind("HTTP request failed - " + c.url + ": ", 0), 0u)
            << answer.error;
        EXPECT_NE(answer.error.find(c.word), std::string::npos) << answer.error;
    }
}

// Through a proxy an https request goes through a tunnel that the proxy's "CONNECT" answer opens:
// that answer's head ("200 Connection established") is not the server's, whose status, range and
// body are the request's.
TEST(UrlRealServer, ARangeOverHttpsThroughAProxyTunnelIsTheServersAnswer)
{
    if (!TestSupport::Installed(k_Nginx) || !TestSupport::Installed("/usr/sbin/squid"))
        GTEST_SKIP() << "nginx or squid is not installed (Debian packages nginx-light, squid)";
    TestSupport::TestAuthority authority;
    TestSupport::TempFolder root;
    std::string data;
    for (int line = 0; data.size() < 64 * 1024; ++line)
        data += "line " + std::to_string(line) + "\n";
    root.File("f.txt", data);
    TestSupport::NginxServer nginx(root.Root(), {"", authority.rightCert, authority.rightKey});
    TestSupport::SquidProxy squid;
    TestSupport::Environment environment;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        environment[name] = std::nullopt;
    environment["https_proxy"] = "127.0.0.1:" + std::to_string(squid.Port());
    environment["SSL_CERT_FILE"] = authority.caFile;
    TestSupport::ScopedEnvironment scoped(environment);

    int32_t status = 0;
    Kestrave::URL::ContentRange range;
    const Answer answer = Get(nginx.Url("/f.txt"), 1000, 1999, &status, &range);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(status, 206);
    EXPECT_EQ(range.first, 1000);
    EXPECT_EQ(range.last, 1999);
    EXPECT_EQ(range.total, int64_t(data.size()));
    EXPECT_TRUE(answer.body == data.substr(1000, 1000)) << answer.body.size() << " bytes";
    // Squid logs a tunnel once it has closed: the server's stop closes it.
    nginx.Stop();
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(nginx.Port());
    TestSupport::WaitFor([&] { return squid.AccessLog().find(tunnel) != std::string::npos; },
                         std::chrono::seconds(10), std::chrono::milliseconds(20));
    EXPECT_NE(squid.AccessLog().find(tunnel), std::string::npos) << squid.AccessLog();
}

} // namespace
