// The transport against nginx as users meet it: a server that sends a coded body unasked, a file
// replaced on the server between two reads, a missing file, a range past the file's end, a file
// shorter than asked for, a server that ignores ranges, a server restarted during a read and one
// that is down, and a location over https. Each test skips itself when nginx is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Streaming/Transport/Transport.h"
#include "Support/ChildProcess.h"
#include "Support/Http/RealServers.h"
#include "Support/NewestError.h"
#include "Support/ScopedEnv.h"
#include "Support/StoredForm.h"
#include "Support/StreamingTestSupport.h"
#include "Support/TempFolder.h"
#include "System/Debug/ErrorStack.h"
#include "System/Log/Log.h"

using namespace Kestrave::Streaming;
using namespace Kestrave::Streaming::Transport;

namespace {

constexpr const char* k_Nginx = "/usr/sbin/nginx";

class RealServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestSupport::Installed(k_Nginx))
            GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
        Kestrave::Log::SetClassProperty(5, Kestrave::Log::PROPERTY_DISABLED, 1);
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        m_List = new Kestrave::URL::ServerList();
        m_List->AddRef();
    }
    void TearDown() override
    {
        if (m_List)
            m_List->Release();
        Kestrave::Log::SetClassProperty(5, Kestrave::Log::PROPERTY_DISABLED, 0);
    }

    void Start(const TestSupport::NginxOptions& options = {})
    {
        m_Nginx = std::make_unique<TestSupport::NginxServer>(m_Root.Root(), options);
        m_List->AddServer(m_Nginx->Url("/").c_str());
    }

    // The file's item as the storage makes it: stored whole (no transport item) or in the
    // stored form of one piece (the servers hold "<path>.0").
    TransferItem Item(const std::string& path, Manifests::TransportItem* stored = nullptr)
    {
        TransferItem item;
        item.m_Transport = stored;
        item.uncPath = m_Nginx->Url("/" + path);
        item.m_Path = path;
        item.m_MaxRetry = 10;
        item.m_ServerList = m_List;
        return item;
    }

    // A read of count bytes at offset; the error text of a failed one goes to m_Error.
    bool Read(const TransferItem& item, int64_t fileSize, int64_t offset, int32_t count,
              std::string& out)
    {
        out.assign(size_t(count), '\0');
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        const bool ok = DispatchByScheme(item, out.data(), fileSize, offset, count);
        m_Error = TestSupport::NewestErrorText();
        return ok;
    }

    TestSupport::TempFolder m_Root;
    std::unique_ptr<TestSupport::NginxServer> m_Nginx;
    Kestrave::URL::ServerList* m_List = nullptr;
    std::string m_Error;
};

TEST_F(RealServer, ABodyInAnotherCodingIsNeverTakenForTheFile)
{
    // Text compresses: the coded body is far shorter than the file, and no byte of it may be
    // taken for the file's.
    std::string text;
    for (int line = 0; text.size() < 256 * 1024; ++line)
        text += "line " + std::to_string(line) + " of the streamed file\n";
    m_Root.File("f.txt", text);
    TestSupport::ChildOptions quiet;
    TestSupport::Child gzip("/bin/gzip", {"-k", "-9", m_Root.Path("f.txt")}, quiet);
    ASSERT_TRUE(gzip.Wait().ExitedWith(0));
    Start({"gzip_static always;", "", ""});

    std::string out;
    EXPECT_FALSE(Read(Item("f.txt"), int64_t(text.size()), 0, 64 * 1024, out));
    EXPECT_NE(m_Error.find("\"gzip\" coding"), std::string::npos) << m_Error;
    EXPECT_EQ(out, std::string(64 * 1024, '\0')) << "coded bytes were taken for the file's";
    EXPECT_EQ(m_Nginx->Requests("/f.txt", 1u), 1u) << m_Nginx->AccessLog();
    // The request asked for the file's own bytes.
    EXPECT_FALSE(Read(Item("f.txt"), int64_t(text.size()), 1000, 1000, out));
    EXPECT_NE(m_Error.find("\"gzip\" coding"), std::string::npos) << m_Error;
}

TEST_F(RealServer, AFileReplacedBetweenTwoReadsFailsTheReadInsteadOfMixingVersions)
{
    constexpr int32_t k_MiB = 1024 * 1024;
    const std::string first = StreamingTest::RandomBytes(4 * k_MiB, 1);
    const std::string second = StreamingTest::RandomBytes(4 * k_MiB, 2);
    Manifests::TransportItem stored("t");
    stored.m_Md5Size = 64 * 1024;
    stored.m_SplitSize = 4 * k_MiB;
    struct Case
    {
        const char* name;
        Manifests::TransportItem* transport;
    };
    const Case cases[] = {{"plain", nullptr}, {"stored", &stored}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(c.name) + ".bin";
        const std::string served = c.transport ? path + ".0" : path;
        auto form = [&](const std::string& bytes) {
            return c.transport
                       ? StreamingTest::StoredPieces(bytes, stored.m_Md5Size, stored.m_SplitSize)[0]
                       : bytes;
        };
        m_Root.File(served, form(first));
        if (!m_Nginx)
            Start();
        const TransferItem item = Item(path, c.transport);
        std::string out;
        for (int64_t read = 0; read < 2; ++read) {
            ASSERT_TRUE(Read(item, 4 * k_MiB, read * k_MiB, k_MiB, out)) << m_Error;
            EXPECT_TRUE(out == first.substr(size_t(read) * k_MiB, k_MiB));
        }
        // The new version is renamed over the file, a moment later by its date.
        const std::string fresh = m_Root.File(served + ".new", form(second));
        utimbuf later{time(nullptr) + 60, time(nullptr) + 60};
        ASSERT_EQ(utime(fresh.c_str(), &later), 0);
        ASSERT_EQ(rename(fresh.c_str(), m_Root.Path(served).c_str()), 0);
        for (int64_t read = 2; read < 4; ++read) {
            EXPECT_FALSE(Read(item, 4 * k_MiB, read * k_MiB, k_MiB, out));
            EXPECT_NE(m_Error.find("the file changed on the server"), std::string::npos) << m_Error;
            EXPECT_TRUE(out.find(second.substr(size_t(read) * k_MiB, 4096)) == std::string::npos)
                << "bytes of the new version reached the caller";
        }
        EXPECT_EQ(m_Nginx->Requests("/" + served, 4u), 4u) << "a changed file was asked for again";
    }
}

// 404, 416 and a file shorter than its reads: each fails on the first answer, which names the
// status and the sizes, and the connection serves the next request.
TEST_F(RealServer, PermanentAnswersFailAtOnceAndKeepTheConnection)
{
    m_Root.File("short.bin", StreamingTest::RandomBytes(500, 3));
    Start();
    struct Case
    {
        const char* path;
        int64_t fileSize;
        int64_t offset;
        int32_t count;
        std::vector<std::string> words; // in the error
    };
    const Case cases[] = {
        {"missing.bin", 1000, 0, 100, {"404", "bytes 0-99/"}},
        {"short.bin", 2000, 1000, 100, {"416", "bytes 1000-1099/", "holds 500 bytes"}},
        {"short.bin", 2000, 0, 1000, {"wrong range", "bytes 0-499/500", "bytes 0-999/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.offset));
        const size_t before = m_Nginx->Requests(std::string("/") + c.path);
        const auto started = std::chrono::steady_clock::now();
        std::string out;
        for (int read = 0; read < 2; ++read) {
            EXPECT_FALSE(Read(Item(c.path), c.fileSize, c.offset, c.count, out));
            for (const std::string& word : c.words)
                EXPECT_NE(m_Error.find(word), std::string::npos) << word << " in " << m_Error;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(m_Nginx->Requests(std::string("/") + c.path, before + 2), before + 2)
            << m_Nginx->AccessLog();
    }
    // Six answers, one connection: "<connection> <request> <status>" lines.
    const std::string log = m_Nginx->AccessLog();
    std::vector<std::string> connections;
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        connections.push_back(log.substr(at, log.find(' ', at) - at));
        at = end == std::string::npos ? log.size() : end + 1;
    }
    ASSERT_EQ(connections.size(), 6u) << log;
    for (const std::string& connection : connections)
        EXPECT_EQ(connection, connections[0]) << log;
}

TEST_F(RealServer, AServerThatIgnoresRangesIsAskedOnceAndItsBodyServesOnlyARangeAtZero)
{
    const std::string data = StreamingTest::RandomBytes(300 * 1024, 4);
    m_Root.File("f.bin", data);
    Start({"max_ranges 0;", "", ""});
    std::string out;
    EXPECT_FALSE(Read(Item("f.bin"), int64_t(data.size()), 100 * 1024, 64 * 1024, out));
    EXPECT_NE(m_Error.find("the server ignored the range (200)"), std::string::npos) << m_Error;
    EXPECT_EQ(m_Nginx->Requests("/f.bin", 1u), 1u) << m_Nginx->AccessLog();
    EXPECT_EQ(out, std::string(64 * 1024, '\0'));
    // From byte 0 the whole body holds the range.
    ASSERT_TRUE(Read(Item("f.bin"), int64_t(data.size()), 0, 64 * 1024, out)) << m_Error;
    EXPECT_TRUE(out == data.substr(0, 64 * 1024));
    // The request stopped once the range was in: a read that succeeded leaves no error.
    EXPECT_EQ(Kestrave::Debug::GetErrorStack(), nullptr) << m_Error;
    // A whole body of another size than the file's is another file, as a range's total would say.
    EXPECT_FALSE(Read(Item("f.bin"), int64_t(data.size()) + 1, 0, 64 * 1024, out));
    EXPECT_NE(m_Error.find("the server holds " + std::to_string(data.size()) + " bytes"),
              std::string::npos)
        << m_Error;
}

TEST_F(RealServer, TriesSpanAServerRestartAndADownServerIsNamed)
{
    const std::string data = StreamingTest::RandomBytes(64 * 1024, 5);
    m_Root.File("f.bin", data);
    Start();
    m_Nginx->Stop();
    std::thread restart([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        m_Nginx->Start();
    });
    std::string out;
    const bool ok = Read(Item("f.bin"), int64_t(data.size()), 1000, 4096, out);
    restart.join();
    ASSERT_TRUE(ok) << m_Error;
    EXPECT_TRUE(out == data.substr(1000, 4096));

    m_Nginx->Stop();
    TransferItem item = Item("f.bin");
    item.m_MaxRetry = 2;
    EXPECT_FALSE(Read(item, int64_t(data.size()), 0, 4096, out));
    EXPECT_NE(m_Error.find("Connection refused"), std::string::npos) << m_Error;
    EXPECT_EQ(Kestrave::Debug::GetErrorStack()->code, 8);
}

TEST_F(RealServer, HttpsLocationsAreReadWithTheirCertificatesChecked)
{
    TestSupport::TestAuthority authority;
    const std::string data = StreamingTest::RandomBytes(100 * 1024, 6);
    m_Root.File("f.bin", data);
    Start({"", authority.rightCert, authority.rightKey});
    std::string out;
    {
        TestSupport::ScopedEnv trust("SSL_CERT_FILE", authority.caFile.c_str());
        ASSERT_TRUE(Read(Item("f.bin"), int64_t(data.size()), 5000, 4096, out)) << m_Error;
        EXPECT_TRUE(out == data.substr(5000, 4096));
    }
    // Without the authority the certificate is not trusted: no retries, and the reason told.
    TestSupport::ScopedEnv system("SSL_CERT_FILE", nullptr);
    EXPECT_FALSE(Read(Item("f.bin"), int64_t(data.size()), 0, 4096, out));
    EXPECT_NE(m_Error.find("certificate"), std::string::npos) << m_Error;
    EXPECT_EQ(m_Nginx->Requests("/f.bin", 1u), 1u);

    // Another scheme is named.
    TransferItem item = Item("f.bin");
    item.uncPath = "ftp://127.0.0.1/f.bin";
    EXPECT_FALSE(Read(item, int64_t(data.size()), 0, 4096, out));
    EXPECT_NE(m_Error.find("\"ftp\""), std::string::npos) << m_Error;
}

// A manifest over https that names another over https: both are read, the certificate checked.
TEST_F(RealServer, HttpsManifestsAreRead)
{
    TestSupport::TestAuthority authority;
    Start({"", authority.rightCert, authority.rightKey});
    m_Root.File("inner", "file=b\r\n\tsize=2\r\n");
    m_Root.File("outer", "manifest=" + m_Nginx->Url("/inner") + "\r\nfile=a\r\n\tsize=1\r\n");
    TestSupport::TempFolder base;
    auto* store = new ManifestInfo();
    store->AddRef();
    store->m_BaseFolder = base.Root();
    {
        TestSupport::ScopedEnv trust("SSL_CERT_FILE", authority.caFile.c_str());
        EXPECT_TRUE(store->ReadManifest(m_Nginx->Url("/outer").c_str()))
            << TestSupport::NewestErrorText();
    }
    std::string names;
    for (const auto& [key, file] : store->m_Files)
        names += file.m_ItemName + " ";
    EXPECT_EQ(names, "b a ");
    EXPECT_EQ(m_Nginx->Requests("/inner", 1u), 1u) << m_Nginx->AccessLog();
    store->Release();
}

} // namespace
