// The collector's proxy lookup and the HTTP client's transfers name the same proxy: squid from
// Debian forwards the requests to nginx, and its log shows which of them went through it. The
// proxy is named as users name it: "http_proxy" without a scheme, and "HTTP_PROXY" alone; hosts
// are exempted by name and by address block. Skipped when squid or nginx is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Packages/URL/HttpClient.h"
#include "Proxy/FindProxy.h"
#include "Support/Http/RealServers.h"
#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

namespace {

size_t Count(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

bool GetWhole(const std::string& url, std::string& body)
{
    auto buffer = std::make_shared<Kestrave::URL::StringBuffer>();
    auto callback = Kestrave::URL::Get(buffer, 10000);
    const bool ok = Kestrave::URL::PlatformRequest(url.c_str(), callback);
    body = buffer->Text();
    return ok;
}

TEST(ProxyThroughSquid, TheLookupAndTheTransfersNameTheSameProxy)
{
    if (!TestSupport::Installed("/usr/sbin/squid") || !TestSupport::Installed("/usr/sbin/nginx"))
        GTEST_SKIP() << "squid or nginx is not installed (Debian packages squid, nginx-light)";
    TestSupport::TempFolder root;
    root.File("page.txt", "through the proxy");
    TestSupport::NginxServer nginx(root.Root());
    TestSupport::SquidProxy squid;
    const std::string proxy = "127.0.0.1:" + std::to_string(squid.Port());
    const std::string url = nginx.Url("/page.txt");

    struct Case
    {
        const char* name;
        const char* variable;
        std::string value;
        const char* noProxy; // null: unset
        bool proxied;
    };
    const Case cases[] = {
        {"http_proxy without a scheme", "http_proxy", proxy, nullptr, true},
        {"HTTP_PROXY alone", "HTTP_PROXY", "http://" + proxy, nullptr, true},
        {"exempted by no_proxy", "http_proxy", proxy, "127.0.0.1", false},
        {"exempted by an address block", "http_proxy", proxy, "10.0.0.0/8, 127.0.0.0/8", false},
        {"outside the address block", "http_proxy", proxy, "127.0.0.2/31", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::Environment environment;
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            environment[name] = std::nullopt;
        environment[c.variable] = c.value;
        if (c.noProxy)
            environment["no_proxy"] = std::string(c.noProxy);
        environment["PX_CONFIG_ORDER"] = std::string("config_envvar");
        TestSupport::ScopedEnvironment scoped(environment);

        std::vector<std::string> found;
        EXPECT_EQ(Vellicor::FindProxiesForURL(url.c_str(), &found), c.proxied);
        EXPECT_EQ(found, c.proxied ? std::vector<std::string>{proxy} : std::vector<std::string>{});

        const size_t before = Count(squid.AccessLog(), url);
        std::string body;
        ASSERT_TRUE(GetWhole(url, body));
        EXPECT_EQ(body, "through the proxy");
        // Squid logs a request once it has ended on its side, a moment after the answer.
        const size_t expected = before + (c.proxied ? 1 : 0);
        TestSupport::WaitFor([&] { return Count(squid.AccessLog(), url) >= before + 1; },
                             std::chrono::milliseconds(c.proxied ? 10000 : 500),
                             std::chrono::milliseconds(20));
        EXPECT_EQ(Count(squid.AccessLog(), url), expected) << squid.AccessLog();
    }
}

} // namespace
