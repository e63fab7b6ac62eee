// Tests of the system proxy lookup: the environment configuration, proxy auto-configuration
// scripts served from a loopback server, a server that never answers, and the reading of the
// answers. Every test uses only the environment configuration (PX_CONFIG_ORDER=config_envvar), so
// the desktop's own proxy settings cannot change the results.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "Platform/Proxy/Proxy.h"
#include "Proxy/FindProxy.h"
#include "Support/WaitFor.h"

namespace {

using TestProxy::LoopbackServer;

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy",    "HTTPS_PROXY",
                                       "ftp_proxy",  "FTP_PROXY",  "no_proxy",       "NO_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "PX_CONFIG_ORDER"};

const char kPacScript[] =
    "function FindProxyForURL(url, host) { return \"SOCKS a:1; PROXY b:2\"; }";

// Waits (bounded) until no lookup helper is running, so that no helper reads the environment
// while a test changes it.
bool WaitForIdleLookups(std::chrono::seconds limit)
{
    return TestSupport::WaitFor([] { return System_Proxy::PendingLookups() == 0; }, limit,
                                std::chrono::milliseconds(10));
}

class Proxy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(WaitForIdleLookups(std::chrono::seconds(60)));
        for (const char* name : kProxyVariables) {
            if (const char* value = getenv(name))
                m_saved[name] = value;
            unsetenv(name);
        }
        setenv("PX_CONFIG_ORDER", "config_envvar", 1);
    }

    void TearDown() override
    {
        EXPECT_TRUE(WaitForIdleLookups(std::chrono::seconds(60)));
        for (const char* name : kProxyVariables)
            unsetenv(name);
        for (const auto& [name, value] : m_saved)
            setenv(name.c_str(), value.c_str(), 1);
    }

    static std::string PacURL(const LoopbackServer& server)
    {
        return "pac+http://127.0.0.1:" + std::to_string(server.Port()) + "/proxy.pac";
    }

private:
    std::map<std::string, std::string> m_saved;
};

TEST_F(Proxy, HttpProxyAppendsOneEntry)
{
    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    std::vector<std::string> list = {"earlier"};
    EXPECT_TRUE(Vellicor::FindProxiesForURL("http://example.invalid/", &list));
    EXPECT_EQ(list, (std::vector<std::string>{"earlier", "127.0.0.1:3128"}));

    EXPECT_TRUE(Vellicor::FindProxiesForURL("http://example.invalid:8080/path", &list));
    EXPECT_EQ(list, (std::vector<std::string>{"earlier", "127.0.0.1:3128", "127.0.0.1:3128"}));
}

TEST_F(Proxy, SchemeProxiesAndDefaultPorts)
{
    struct Case
    {
        const char* variable;
        const char* value;
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"https_proxy", "http://127.0.0.1:3129", "https://example.invalid/", "127.0.0.1:3129"},
        {"http_proxy", "http://proxy.invalid", "http://example.invalid/", "proxy.invalid:80"},
        {"http_proxy", "https://proxy.invalid", "http://example.invalid/", "proxy.invalid:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        setenv(c.variable, c.value, 1);
        std::vector<std::string> list;
        EXPECT_TRUE(Vellicor::FindProxiesForURL(c.url, &list));
        EXPECT_EQ(list, std::vector<std::string>{c.expected});
        unsetenv(c.variable);
    }
}

TEST_F(Proxy, NoProxyGivesFalse)
{
    struct Case
    {
        const char* httpProxy; // null: unset
        const char* noProxy;   // null: unset
        const char* url;
    };
    const Case cases[] = {
        {nullptr, nullptr, "http://example.invalid/"},                           // direct only
        {"http://127.0.0.1:3128", "example.invalid", "http://example.invalid/"}, // excluded host
        {"socks://127.0.0.1:1080", nullptr, "http://example.invalid/"},          // SOCKS only
        {"socks5://127.0.0.1:1080", nullptr, "http://example.invalid/"},
        {"direct://", nullptr, "http://example.invalid/"},
        {"http://127.0.0.1:3128", nullptr, "not a url"},
        {"http://127.0.0.1:3128", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.httpProxy ? c.httpProxy : "(unset)") + " / " +
                     (c.noProxy ? c.noProxy : "(unset)") + " / " + c.url);
        if (c.httpProxy)
            setenv("http_proxy", c.httpProxy, 1);
        if (c.noProxy)
            setenv("no_proxy", c.noProxy, 1);
        std::vector<std::string> list = {"kept"};
        EXPECT_FALSE(Vellicor::FindProxiesForURL(c.url, &list));
        EXPECT_EQ(list, std::vector<std::string>{"kept"});
        unsetenv("http_proxy");
        unsetenv("no_proxy");
    }

    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    std::vector<std::string> list;
    EXPECT_FALSE(Vellicor::FindProxiesForURL(nullptr, &list));
    EXPECT_FALSE(Vellicor::FindProxiesForURL("http://example.invalid/", nullptr));
    EXPECT_TRUE(list.empty());
}

TEST_F(Proxy, PacScriptFromLoopbackServer)
{
    LoopbackServer server(LoopbackServer::Mode::Serve, kPacScript);
    setenv("http_proxy", PacURL(server).c_str(), 1);
    std::vector<std::string> list;
    EXPECT_TRUE(Vellicor::FindProxiesForURL("http://example.invalid/", &list));
    EXPECT_EQ(list, std::vector<std::string>{"b:2"});
    EXPECT_EQ(server.Served(), 1);
}

// The script is fetched once for the run, however many hosts are looked up.
TEST_F(Proxy, PacScriptIsFetchedOncePerRun)
{
    LoopbackServer server(LoopbackServer::Mode::Serve, kPacScript);
    setenv("http_proxy", PacURL(server).c_str(), 1);
    for (const char* url :
         {"http://one.invalid/", "http://two.invalid/", "http://three.invalid/"}) {
        std::vector<std::string> list;
        EXPECT_TRUE(Vellicor::FindProxiesForURL(url, &list)) << url;
        EXPECT_EQ(list, std::vector<std::string>{"b:2"}) << url;
    }
    EXPECT_EQ(server.Served(), 1);
}

TEST_F(Proxy, PacScriptAnsweringDirectOrSocksGivesFalse)
{
    for (const char* answer : {"DIRECT", "SOCKS a:1", "SOCKS a:1; DIRECT"}) {
        SCOPED_TRACE(answer);
        LoopbackServer server(LoopbackServer::Mode::Serve,
                              std::string("function FindProxyForURL(url, host) { return \"") +
                                  answer + "\"; }");
        setenv("http_proxy", PacURL(server).c_str(), 1);
        std::vector<std::string> list;
        EXPECT_FALSE(Vellicor::FindProxiesForURL("http://example.invalid/", &list));
        EXPECT_TRUE(list.empty());
    }
}

TEST_F(Proxy, ServerThatNeverAnswersTimesOut)
{
    LoopbackServer server(LoopbackServer::Mode::NeverAnswer, "");
    setenv("http_proxy", PacURL(server).c_str(), 1);
    std::vector<std::string> list = {"kept"};
    EXPECT_FALSE(Vellicor::FindProxiesForURL("http://example.invalid/", &list, 1000));
    EXPECT_EQ(list, std::vector<std::string>{"kept"});
    // The caller gave up while the helper still waits for the script...
    EXPECT_EQ(System_Proxy::PendingLookups(), 1);
    // ...and once the server lets go, the helper ends and cleans up by itself.
    server.Stop();
    EXPECT_TRUE(WaitForIdleLookups(std::chrono::seconds(60)));
}

TEST(ProxyAddress, ReadsHttpAndHttpsAnswers)
{
    const std::pair<const char*, const char*> accepted[] = {
        {"http://127.0.0.1:3128", "127.0.0.1:3128"},
        {"http://127.0.0.1:3128/", "127.0.0.1:3128"},
        {"https://proxy.invalid", "proxy.invalid:443"},
        {"http://proxy.invalid/", "proxy.invalid:80"},
        {"http://proxy.invalid:/", "proxy.invalid:80"},
        {"HTTP://user:secret@proxy.invalid:8080/path?q#f", "proxy.invalid:8080"},
        {"http://[::1]:3128", "[::1]:3128"},
        {"http://[::1]", "[::1]:80"},
        {"http://proxy.invalid:0080", "proxy.invalid:80"},
    };
    for (const auto& [entry, expected] : accepted) {
        SCOPED_TRACE(entry);
        std::string out = "old";
        EXPECT_TRUE(Platform::Proxy::ProxyAddress(entry, &out));
        EXPECT_EQ(out, expected);
    }
    const char* const refused[] = {
        "socks://a:1",     "socks5://a:1",  "direct://",  "pac+http://a/x.pac", "http://",
        "http://:80",      "http://user@/", "http://h:0", "http://h:65536",     "http://h:x1",
        "http://h:123456", "ftp://h:21",    "",           "http:/h:1"};
    for (const char* entry : refused) {
        SCOPED_TRACE(entry);
        std::string out = "old";
        EXPECT_FALSE(Platform::Proxy::ProxyAddress(entry, &out));
        EXPECT_EQ(out, "");
    }
    EXPECT_FALSE(Platform::Proxy::ProxyAddress(nullptr, nullptr));
}

TEST(FindProxyInList, FirstHttpOrHttpsEntryDecides)
{
    struct Case
    {
        std::vector<std::string> list;
        bool found;
        const char* expected;
    };
    const Case cases[] = {
        {{"direct://", "socks://a:1", "http://b:2", "http://c:3"}, true, "b:2"},
        {{"socks5://a:1", "https://s:8443", "http://b:2"}, true, "s:8443"},
        {{}, false, ""},
        {{"direct://"}, false, ""},
        {{"socks://a:1", "direct://"}, false, ""},
        // An HTTP entry without a host ends the search.
        {{"http://", "http://b:2"}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.list));
        std::string out = "old";
        EXPECT_EQ(Vellicor::FindProxyInList("http://example.invalid/", c.list, &out), c.found);
        EXPECT_EQ(out, c.expected);
    }
}

} // namespace
