// The transport against servers that lie or drip, played by a raw-socket Python server over the
// stored form of a file of 300,077 bytes (md5size 4096, splitsize 65536). The first path segment
// says how it answers a range request for a piece:
//   good      206 with the bytes asked for and their Content-Range
//   shifted   206 with the block after (or before) the bytes asked for, and a Content-Range that
//             names those bytes
//   claims    206 with the bytes asked for, and a Content-Range that names other bytes
//   norange   206 with the bytes asked for and no Content-Range
//   badtotal  206 with the bytes asked for, named with a piece size one too large
//   tworanges 206 with the block after (or before) the bytes asked for and two Content-Range
//             lines: the first names the bytes sent, the second the bytes asked for
//   drip      206 and its headers, then one body byte every 300 ms
//   silent    never answers
// Each request's path is appended to "requests.log" in the folder of the pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Packages/Streaming/Transport/Transport.h"
#include "Support/Http/PythonServer.h"
#include "Support/NewestError.h"
#include "Support/StoredForm.h"
#include "Support/StreamingTestSupport.h"
#include "Support/TempFolder.h"
#include "System/Debug/ErrorStack.h"
#include "System/Log/Log.h"

using namespace Kestrave::Streaming;

namespace {

constexpr int32_t kMd5Size = 4096;
constexpr int32_t kSplitSize = 65536;
constexpr int64_t kFileSize = 300077;

constexpr const char* k_HostileServer = R"(
folder, block = sys.argv[2], int(sys.argv[3])
log = threading.Lock()
def answer(connection, status, headers, body):
    head = 'HTTP/1.1 %s\r\n' % status
    for name, value in headers:
        head += '%s: %s\r\n' % (name, value)
    connection.sendall(head.encode() + b'Connection: close\r\n\r\n' + body)
def serve(connection, request):
    lines = request.decode('latin-1').split('\r\n')
    path = lines[0].split(' ')[1]
    with log:
        with open(os.path.join(folder, 'requests.log'), 'a') as f:
            f.write(path + '\n')
    mode, name = path.split('/')[1], path.split('/')[-1]
    if mode == 'silent':
        time.sleep(3600)
    data = open(os.path.join(folder, name), 'rb').read()
    first, last = 0, len(data) - 1
    for line in lines:
        if line.lower().startswith('range: bytes='):
            first, last = [int(x) for x in line.split('=')[1].split('-')]
    shift = block if last + block < len(data) else -block
    named = '%d-%d/%d' % (first, last, len(data))
    body = data[first:last + 1]
    if mode == 'shifted':
        named = '%d-%d/%d' % (first + shift, last + shift, len(data))
        body = data[first + shift:last + shift + 1]
    elif mode == 'claims':
        named = '%d-%d/%d' % (first + shift, last + shift, len(data))
    elif mode == 'badtotal':
        named = '%d-%d/%d' % (first, last, len(data) + 1)
    headers = [('Content-Length', len(body))]
    if mode != 'norange':
        headers.append(('Content-Range', 'bytes ' + named))
    if mode == 'tworanges':
        body = data[first + shift:last + shift + 1]
        sent = '%d-%d/%d' % (first + shift, last + shift, len(data))
        headers = [('Content-Length', len(body)), ('Content-Range', 'bytes ' + sent),
                   ('Content-Range', 'bytes ' + named)]
    if mode == 'drip':
        answer(connection, '206 Partial Content', headers, b'')
        for byte in body:
            time.sleep(0.3)
            connection.sendall(bytes([byte]))
    else:
        answer(connection, '206 Partial Content', headers, body)
    connection.close()
)";

class HostileServer : public ::testing::Test
{
protected:
    HostileServer() : m_Item("stored"), m_Data(StreamingTest::Pattern(size_t(kFileSize), 9))
    {
        m_Item.m_Md5Size = kMd5Size;
        m_Item.m_SplitSize = kSplitSize;
        const std::vector<std::string> pieces =
            StreamingTest::StoredPieces(m_Data, kMd5Size, kSplitSize);
        for (size_t n = 0; n < pieces.size(); ++n)
            m_Folder.File("f.bin." + std::to_string(n), pieces[n]);
        m_Server = TestSupport::PythonServer::RawSocketServer(
            k_HostileServer, {m_Folder.Root(), std::to_string(kMd5Size + 32)});
        Transport::SetHttpTimeout(1000);
        Kestrave::Log::SetClassProperty(5, Kestrave::Log::PROPERTY_DISABLED, 1);
        Kestrave::Debug::ErrorStackSetTop(nullptr);
    }
    ~HostileServer() override
    {
        Kestrave::Log::SetClassProperty(5, Kestrave::Log::PROPERTY_DISABLED, 0);
        Transport::SetHttpTimeout(10000);
    }

    // A transfer of the range from the servers of the modes, in that order; maxRetry tries per
    // piece. Waits at most 20 s: a transfer still running then fails the test, and the server is
    // killed so that it ends.
    bool Transfer(const std::vector<std::string>& modes, int64_t offset, int32_t count,
                  int32_t maxRetry, std::string& out)
    {
        auto* list = new Kestrave::URL::ServerList();
        list->AddRef();
        // No random weights: servers without a record are tried in the order given.
        list->SetWeightSource([] { return 1; });
        for (const std::string& mode : modes)
            list->AddServer(m_Server->Url("/" + mode + "/").c_str());
        Transport::TransferItem item;
        item.m_Transport = &m_Item;
        item.uncPath = m_Server->Url("/f.bin");
        item.m_Path = "f.bin";
        item.m_MaxRetry = maxRetry;
        item.m_ServerList = list;
        out.assign(size_t(count), '\0');
        std::string* target = &out;
        std::string error;
        auto done = std::async(std::launch::async, [&] {
            const bool ok =
                Transport::DispatchByScheme(item, target->data(), kFileSize, offset, count);
            error = TestSupport::NewestErrorText();
            return ok;
        });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the transfer did not end within 20 s";
            m_Server.reset();
        }
        const bool ok = done.get();
        m_Error = error;
        list->Release();
        return ok;
    }

    // How often a path of the mode was asked for.
    size_t Requests(const std::string& mode) const
    {
        const std::string log = StreamingTest::ReadBytes(m_Folder.Path("requests.log"));
        size_t count = 0;
        for (size_t at = log.find("/" + mode + "/"); at != std::string::npos;
             at = log.find("/" + mode + "/", at + 1))
            ++count;
        return count;
    }

    TestSupport::TempFolder m_Folder;
    Manifests::TransportItem m_Item;
    std::string m_Data;
    std::unique_ptr<TestSupport::PythonServer> m_Server;
    std::string m_Error;
};

// 16 KiB from the second block of piece 1: a block of the same piece lies on either side.
constexpr int64_t kOffset = kSplitSize + kMd5Size;
constexpr int32_t kCount = 16 * 1024;

TEST_F(HostileServer, AnswersForOtherBytesAreWrongRangesAndTheNextServerIsTried)
{
    for (const char* mode : {"shifted", "claims", "norange", "badtotal"}) {
        SCOPED_TRACE(mode);
        std::string out;
        // The answer's head shows the bytes are not the ones asked for: one try, the bytes told.
        EXPECT_FALSE(Transfer({mode}, kOffset, kCount, 2, out));
        EXPECT_EQ(m_Error.rfind("wrong range: ", 0), 0u) << m_Error;
        EXPECT_NE(m_Error.find("bytes 4128-20639/66048 asked for"), std::string::npos) << m_Error;
        EXPECT_NE(m_Error.find(" - " + m_Server->Url("/f.bin") + " (206)"), std::string::npos)
            << m_Error;
        EXPECT_EQ(Requests(mode), 1u);

        // With a good server listed as well, the read is the file's own bytes.
        const size_t before = Requests(mode);
        ASSERT_TRUE(Transfer({mode, "good"}, kOffset, kCount, 2, out)) << m_Error;
        EXPECT_EQ(out, m_Data.substr(size_t(kOffset), size_t(kCount)));
        EXPECT_EQ(Requests(mode), before + 1) << "the lying server was not tried first";
    }
}

TEST_F(HostileServer, AnAnswerWithTwoContentRangesIsAWrongRangeWhoseBytesNeverReachTheCaller)
{
    // The bytes sent are other blocks of the piece with their own digests: only the answer's
    // head can tell that they are not the ones asked for.
    std::string out;
    EXPECT_FALSE(Transfer({"tworanges"}, kOffset, kCount, 2, out));
    EXPECT_EQ(m_Error, "wrong range: the answer names no single range (bytes 4128-20639/66048 "
                       "asked for) - " +
                           m_Server->Url("/f.bin") + " (206)");
    EXPECT_EQ(Requests("tworanges"), 1u);
    EXPECT_EQ(out, std::string(size_t(kCount), '\0')) << "bytes of the wrong answer were copied";

    ASSERT_TRUE(Transfer({"tworanges", "good"}, kOffset, kCount, 2, out)) << m_Error;
    EXPECT_EQ(out, m_Data.substr(size_t(kOffset), size_t(kCount)));
}

TEST_F(HostileServer, ADrippingServerEndsItsTryAndTheGoodOneServesTheRead)
{
    std::string out;
    ASSERT_TRUE(Transfer({"drip", "good"}, kOffset, kCount, 2, out)) << m_Error;
    EXPECT_EQ(out, m_Data.substr(size_t(kOffset), size_t(kCount)));
    EXPECT_EQ(Requests("drip"), 1u);
    EXPECT_EQ(Requests("good"), 1u);

    // Alone it fails as timed out.
    EXPECT_FALSE(Transfer({"drip"}, kOffset, kCount, 1, out));
    EXPECT_EQ(
        m_Error.rfind("DownloadURL failed - Timed out: fewer than 1024 bytes a second came - ", 0),
        0u)
        << m_Error;
}

TEST_F(HostileServer, APieceThatFailedEveryTryEndsTheTransfer)
{
    // Pieces 0 to 2; the first fails both its tries, the later ones are not asked for.
    std::string out;
    EXPECT_FALSE(Transfer({"silent"}, 0, 3 * kSplitSize, 2, out));
    EXPECT_EQ(m_Error.rfind("DownloadURL failed - Timed out: no byte came for 1000 ms - ", 0), 0u)
        << m_Error;
    EXPECT_EQ(Requests("silent"), 2u);
    const std::string log = StreamingTest::ReadBytes(m_Folder.Path("requests.log"));
    EXPECT_EQ(log.find("f.bin.1"), std::string::npos) << log;
}

} // namespace
