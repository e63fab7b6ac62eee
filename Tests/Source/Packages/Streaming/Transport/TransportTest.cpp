// The transport: the piece arithmetic of the stored form, and transfers of logical ranges from a
// local file and from a loopback server holding a stored form made here from random bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Packages/Streaming/Transport/Transport.h"
#include "Packages/Streaming/Transport/TransportPieces.h"
#include "Support/Http/HttpTestServer.h"
#include "Support/NewestError.h"
#include "Support/StoredForm.h"
#include "Support/StreamingTestSupport.h"
#include "Support/TempFolder.h"
#include "System/Debug/ErrorStack.h"
#include "System/Log/Log.h"

using namespace Kestrave::Streaming;
using namespace Kestrave::Streaming::Transport;

namespace {

// Nothing is checked here, so the tests can also describe forms that cannot be cut. Stored(16, 64)
// puts 64 data bytes in a piece, in blocks of 16 that each carry a 32-byte digest: 48 stored bytes
// to a block, 192 to a full piece.
Manifests::TransportItem Stored(int32_t md5Size, int32_t splitSize)
{
    Manifests::TransportItem item("t");
    item.m_Md5Size = md5Size;
    item.m_SplitSize = splitSize;
    return item;
}

using Range = TestSupport::HttpRoute::RangeMode;

// With the defaults a route answers ranges properly and at once. The tests override one trait at a
// time; a failFirst of 1, for example, makes a piece cost two requests.
TestSupport::HttpRoute Route(const std::string& body, int status = 200, int failFirst = 0,
                             Range range = Range::Apply)
{
    TestSupport::HttpRoute route;
    route.body = body;
    route.status = status;
    route.failFirst = failFirst;
    route.range = range;
    return route;
}

// Holds one 1000-byte file cut into sixteen served pieces, d/f.0 to d/f.15; the last has the 40
// bytes from 960 on, in blocks of 16, 16 and 8. Tests replace single routes and then read through
// m_Transfer. The log directory and the cookie are set outside the fixture object, so the
// destructor has to put both back.
class Transport : public ::testing::Test
{
protected:
    // The initialisers and the body rely on the order of the members: m_Server must already be
    // running when its address goes into the list and into m_Transfer.
    Transport() : m_Item(Stored(16, 64)), m_List(new Kestrave::URL::ServerList())
    {
        m_List->AddRef();
        m_List->AddServer(m_Server.Url("/").c_str());
        std::mt19937 random(7);
        m_Data.resize(1000);
        for (char& c : m_Data)
            c = static_cast<char>(random());
        m_Pieces = StreamingTest::StoredPieces(m_Data, 16, 64);
        for (size_t n = 0; n < m_Pieces.size(); ++n)
            m_Server.Serve("/d/f." + std::to_string(n), Route(m_Pieces[n]));
        // A plain pointer into the fixture: a test that copies m_Transfer shares this m_Item
        // unless it sets m_Transport itself.
        m_Transfer.m_Transport = &m_Item;
        m_Transfer.uncPath = m_Server.Url("/d/f");
        m_Transfer.m_Path = "d/f";
        m_Transfer.m_MaxRetry = 3;
        m_Transfer.m_ServerList = m_List;
        m_LogFolder = m_Folder.Folder("logs") + "/";
        // The property receives the address of m_LogFolder's characters, so the string is a member
        // and is not changed afterwards; the destructor resets the property while the string still
        // exists.
        Kestrave::Log::SetClassProperty(5, Kestrave::Log::PROPERTY_DIRECTORY,
                                        reinterpret_cast<intptr_t>(m_LogFolder.c_str()));
        Kestrave::Debug::ErrorStackSetTop(nullptr);
    }
    ~Transport() override
    {
        // A log file left open would take the next test's lines into this test's folder.
        Kestrave::Log::CloseAllFiles(5);
        Kestrave::Log::SetClassProperty(5, Kestrave::Log::PROPERTY_DIRECTORY, 0);
        SetCookie("", "");
        m_List->Release();
    }

    // Returns the buffer whether or not the read succeeded, so callers expecting a failure drop
    // the result. The file size is fixed at 1000, and offset plus count must stay within it to be
    // a valid read.
    std::string Copy(int64_t offset, int32_t count, bool expectOk = true)
    {
        std::string out(count, '\0');
        EXPECT_EQ(DispatchByScheme(m_Transfer, out.data(), 1000, offset, count), expectOk)
            << offset << "+" << count << " " << TestSupport::NewestErrorText();
        return out;
    }
    // Closing the files first puts every line written so far on disk. A test that expects silence
    // compares the result with an empty string.
    std::string Log()
    {
        Kestrave::Log::CloseAllFiles(5);
        return StreamingTest::ReadBytes(m_LogFolder + "Logs/Streaming.log");
    }

    TestSupport::TempFolder m_Folder;
    TestSupport::HttpTestServer m_Server;
    Manifests::TransportItem m_Item;
    Kestrave::URL::ServerList* m_List;
    std::string m_Data;
    std::vector<std::string> m_Pieces;
    TransferItem m_Transfer;
    std::string m_LogFolder;
};

TEST_F(Transport, PieceArithmetic)
{
    const Manifests::TransportItem item = Stored(16, 64);
    std::vector<PieceRequest> pieces;
    int32_t skip = -1;
    ASSERT_TRUE(PlanPieces(&item, "f", 1000, 60, 10, pieces, skip));
    // Byte 60 lies in block 3 of piece 0, which holds bytes 48 to 63, so 12 stripped bytes are
    // passed over. That block is stored at 3 * 48 = 144 and gives 4 bytes; the other 6 come from
    // block 0 of piece 1.
    EXPECT_EQ(skip, 12);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].m_Name, "f.0");
    EXPECT_EQ(pieces[0].m_First, 144);
    EXPECT_EQ(pieces[0].m_Last, 191);
    EXPECT_EQ(pieces[0].m_Count, 4);
    EXPECT_EQ(pieces[1].m_Name, "f.1");
    EXPECT_EQ(pieces[1].m_First, 0);
    EXPECT_EQ(pieces[1].m_Last, 47);
    EXPECT_EQ(pieces[1].m_Count, 6);

    // Inside the last, short block of a 70-byte file (block 4 holds bytes 64..69).
    ASSERT_TRUE(PlanPieces(&item, "f", 70, 65, 3, pieces, skip));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].m_Name, "f.1");
    EXPECT_EQ(pieces[0].m_First, 0);
    // A short block still carries a full digest: 6 data bytes and 32 digest bytes end at stored
    // byte 37.
    EXPECT_EQ(pieces[0].m_Last, 6 + 32 - 1);
    EXPECT_EQ(skip, 1);
    EXPECT_EQ(pieces[0].m_Count, 3);

    // Four pieces: a middle piece delivers its whole stripped data, the last the remainder.
    ASSERT_TRUE(PlanPieces(&item, "f", 1000, 60, 150, pieces, skip));
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].m_Count, 4);
    EXPECT_EQ(pieces[1].m_Count, 64);
    EXPECT_EQ(pieces[1].m_First, 0);
    EXPECT_EQ(pieces[1].m_Last, 191);
    EXPECT_EQ(pieces[2].m_Count, 64);
    EXPECT_EQ(pieces[3].m_Count, 18);
    // The range ends before byte 210, which is 18 bytes into piece 3. That takes two whole blocks,
    // 96 stored bytes, because a digest can only be checked over a complete block.
    EXPECT_EQ(pieces[3].m_Last, 95);

    // Stored whole: one request of exactly the range.
    ASSERT_TRUE(PlanPieces(nullptr, "f", 1000, 60, 10, pieces, skip));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].m_Name, "f");
    EXPECT_EQ(pieces[0].m_First, 60);
    EXPECT_EQ(pieces[0].m_Last, 69);
    EXPECT_EQ(pieces[0].m_Count, 10);

    // Forms that cannot be cut.
    for (const Manifests::TransportItem& bad : {Stored(16, 0), Stored(0, 64), Stored(16, 40)})
        EXPECT_FALSE(PlanPieces(&bad, "f", 1000, 60, 10, pieces, skip));
}

TEST_F(Transport, RandomRangesEqualTheSource)
{
    std::mt19937 random(11);
    for (int n = 0; n < 40; ++n) {
        const int64_t offset = random() % 1000;
        // The count runs from 1 to what is left after the offset, so a range is never empty and
        // never passes the end: offset 990 allows 1 to 10 bytes.
        const int32_t count = 1 + static_cast<int32_t>(random() % (1000 - offset));
        EXPECT_EQ(Copy(offset, count), m_Data.substr(offset, count));
    }
    EXPECT_EQ(Copy(0, 1000), m_Data);
    EXPECT_EQ(Copy(999, 1), m_Data.substr(999));
    EXPECT_EQ(Log(), "");
}

TEST_F(Transport, BadDigestInTheSecondOfThreeBlocks)
{
    std::string piece = m_Pieces[0];
    piece[48 + 3] ^= 1; // data of block 1
    m_Server.Serve("/d/f.0", Route(piece));
    // Bytes 0 to 39 take blocks 0, 1 and 2, so the damaged one, at logical byte 19, has a good
    // block on either side.
    Copy(0, 40, false);
    EXPECT_NE(TestSupport::NewestErrorText().find("MD5 check failed - " + m_Transfer.uncPath),
              std::string::npos);
    EXPECT_EQ(Kestrave::Debug::GetErrorStack()->category, 21);
    // The status is 206 because the request itself went well; the failure is found afterwards, in
    // the bytes received.
    EXPECT_NE(Log().find("    ERROR: 0 (206) - MD5 check failed - " + m_Transfer.uncPath + "\n"),
              std::string::npos)
        << Log();
}

TEST_F(Transport, FailedFirstTryThenSuccessLogsNothing)
{
    m_Server.Serve("/d/f.1", Route(m_Pieces[1], 200, 1));
    EXPECT_EQ(Copy(60, 10), m_Data.substr(60, 10));
    EXPECT_EQ(m_Server.RequestCount("/d/f.1"), 2u);
    EXPECT_EQ(Log(), "");
    // The fetch's tried servers went with it: the list holds none for this thread.
    EXPECT_EQ(m_List->m_TriedServers.size(), 0u);
}

TEST_F(Transport, MissingPieceIsReportedAsNotFound)
{
    m_Server.Serve("/d/f.1", Route("no", 404));
    // Bytes 64 to 69 come from piece 1, so the request that meets the 404 is for its first block,
    // stored bytes 0 to 47 of 192, as the log line below says.
    Copy(60, 10, false);
    // A 404 is asked for once, and the error names the status and the bytes.
    EXPECT_EQ(m_Server.RequestCount("/d/f.1"), 1u);
    EXPECT_EQ(Kestrave::Debug::GetErrorStack()->code, 3);
    EXPECT_NE(Log().find("    ERROR: 3 (404) - DownloadURL failed - File not found - the server "
                         "answered 404 for bytes 0-47/192 - "),
              std::string::npos)
        << Log();
}

// A path that is an absolute URL bypasses the server list; its 404 is "not found" as well (the
// failed blocking request was taken for one that was never made).
TEST_F(Transport, A404OfAnAbsoluteUrlIsNotFound)
{
    m_Server.Serve("/elsewhere", Route("no", 404));
    TransferItem item = m_Transfer;
    item.m_Transport = nullptr;
    // Only m_Path becomes the absolute URL. uncPath keeps the address of d/f, and that is the one
    // the error text ends with.
    item.m_Path = m_Server.Url("/elsewhere");
    std::string out(10, '\0');
    EXPECT_FALSE(DispatchByScheme(item, out.data(), 1000, 0, 10));
    EXPECT_EQ(m_Server.RequestCount("/elsewhere"), 1u);
    const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(
        std::string(top->text),
        "DownloadURL failed - File not found - the server answered 404 for bytes 0-9/1000 - " +
            item.uncPath + " (404)");
    EXPECT_EQ(top->code, 3);
}

TEST_F(Transport, ExtraBytesAreGoodAndAnIgnoredRangeFails)
{
    m_Server.Serve("/d/f.0", Route(m_Pieces[0] + "trailing", 206, 0, Range::MoreThanRange));
    EXPECT_EQ(Copy(10, 20), m_Data.substr(10, 20));
    // The range has to start past byte 0 for this to fail, since a whole body sent for a range at
    // zero still holds the wanted bytes.
    m_Server.Serve("/d/f.1", Route(m_Pieces[1], 200, 0, Range::Ignored));
    Copy(100, 20, false); // piece 1 from stored byte 96
    EXPECT_NE(Log().find("ERROR: 5 (200) - the server ignored the range (200) - "),
              std::string::npos)
        << Log();
    EXPECT_EQ(m_Server.RequestCount("/d/f.1"), 1u);
}

TEST_F(Transport, CookieIsSent)
{
    // The cookie belongs to the transport, not to m_Transfer, and would go out with later tests'
    // requests if the destructor did not clear it.
    SetCookie("session", "abc");
    Copy(0, 5);
    EXPECT_NE(m_Server.LastRequest("/d/f.0").Header("Cookie").find("session=abc"),
              std::string::npos);
}

TEST_F(Transport, StoredWholeAndUncuttableForms)
{
    m_Server.Serve("/d/plain", Route(m_Data));
    TransferItem plain = m_Transfer;
    plain.m_Transport = nullptr;
    plain.m_Path = "d/plain";
    std::string out(30, '\0');
    ASSERT_TRUE(DispatchByScheme(plain, out.data(), 1000, 500, 30));
    EXPECT_EQ(out, m_Data.substr(500, 30));
    EXPECT_EQ(m_Server.LastRequest("/d/plain").Header("Range"), "bytes=500-529");

    // Each row is a copy, not a const reference, because m_Transport takes a pointer to a
    // changeable item; the copy lives until the end of the loop body.
    for (Manifests::TransportItem bad : {Stored(16, 0), Stored(0, 0), Stored(16, 40)}) {
        TransferItem item = m_Transfer;
        item.m_Transport = &bad;
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        EXPECT_FALSE(DispatchByScheme(item, out.data(), 1000, 0, 30));
        EXPECT_EQ(TestSupport::NewestErrorText().rfind("Unknown error - ", 0), 0u);
    }
}

TEST_F(Transport, LocalFilesAndUnknownSchemes)
{
    TestSupport::TempFolder folder;
    const std::string path = folder.File("local.bin", "0123456789");
    TransferItem item;
    // The scheme is matched without regard to case. The file size is passed as 0, so a local read
    // depends on what the file holds and not on that argument.
    item.uncPath = "FILE://" + path;
    char out[4] = {};
    ASSERT_TRUE(DispatchByScheme(item, out, 0, 3, 4)) << TestSupport::NewestErrorText();
    EXPECT_EQ(std::string(out, 4), "3456");
    EXPECT_FALSE(DispatchByScheme(item, out, 0, 8, 4)); // short read
    item.uncPath = "file://" + folder.Path("missing");
    EXPECT_FALSE(DispatchByScheme(item, out, 0, 0, 4));
    item.uncPath = "ftp://h/x";
    EXPECT_FALSE(DispatchByScheme(item, out, 0, 0, 4));
}

} // namespace
