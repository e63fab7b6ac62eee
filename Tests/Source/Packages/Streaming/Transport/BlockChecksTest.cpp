// The digest checks of fetched pieces on the core's pool workers: blocks arriving in parts from
// another thread, bytes that move while they are checked, and transfers from a loopback server
// whose pieces trickle in, with a damaged block and with two transfers at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Streaming/Transport/BlockChecks.h"
#include "Packages/Streaming/Transport/Transport.h"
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

// A piece made of stored blocks of 1 KiB, received by another thread in parts of `part` bytes
// into memory reserved for it, as the download thread fills the download string.
struct ArrivingPiece
{
    static constexpr int32_t k_Md5Size = 1024;
    static constexpr size_t k_Block = k_Md5Size + 32;

    ArrivingPiece(size_t dataSize, int damagedBlock)
        : data(StreamingTest::RandomBytes(dataSize, 5)),
          stored(StreamingTest::StoredForm(data, k_Md5Size))
    {
        if (damagedBlock >= 0)
            stored[damagedBlock * k_Block + 50] ^= 0x20;
    }

    // Receives `size` of the stored bytes (all by default) and ends the checks; the data from
    // byte 10 on goes to `out`, filled with '?' first. A pause after each part lets the tasks
    // run out of blocks and fall asleep.
    size_t Receive(BlockChecks& checks, size_t part, size_t size = std::string::npos,
                   std::chrono::microseconds pause = std::chrono::microseconds(0))
    {
        size = std::min(size, stored.size());
        into.assign(stored.size(), '\0');
        out.assign(data.size() - 10, '?');
        checks.Begin(into.data(), stored.size(), k_Md5Size, out.data(), 10, out.size());
        std::thread receiver([&] {
            for (size_t at = 0; at < size; at += part) {
                const size_t n = std::min(part, size - at);
                memcpy(into.data() + at, stored.data() + at, n);
                checks.Received(at + n, true);
                if (pause.count() > 0)
                    std::this_thread::sleep_for(pause);
            }
        });
        receiver.join();
        return checks.End(into.data(), size, true);
    }

    // Every block of `out` holds its data or is untouched; those before `matched` hold their data
    // and the damaged block is untouched.
    void ExpectDelivered(size_t matched, int damaged) const
    {
        for (size_t b = 0; b * 1024 < data.size(); ++b) {
            const size_t first = std::max<size_t>(b * 1024, 10);
            const size_t length = std::min((b + 1) * 1024, data.size()) - first;
            const std::string got = out.substr(first - 10, length);
            const std::string right = data.substr(first, length);
            if (b < matched)
                EXPECT_TRUE(got == right) << "block " << b;
            else if (static_cast<int>(b) == damaged)
                EXPECT_EQ(got, std::string(length, '?')) << "block " << b;
            else
                EXPECT_TRUE(got == right || got == std::string(length, '?')) << "block " << b;
        }
    }

    std::string data;
    std::string stored;
    std::string into;
    std::string out;
};

TEST(BlockChecks, TheFirstDamagedBlockEndsTheFrontThatReachesTheCaller)
{
    struct Case
    {
        size_t dataSize;
        int damaged; // -1: none
        size_t part;
        int pauseUs = 0;
    };
    // Parts smaller than a block, across blocks, and the whole piece at once; a short last block;
    // parts far enough apart that the tasks fall asleep between them and are woken by the next
    // part or by the end, one part bringing many blocks to sleeping tasks at once.
    for (const Case& c : {Case{64 * 1024, -1, 700}, Case{64 * 1024, 37, 4096},
                          Case{64 * 1024 + 100, 64, 100 * 1024}, Case{64 * 1024, 0, 1},
                          Case{3 * 1024, 1, 333}, Case{64 * 1024, -1, 2 * 1056, 2000},
                          Case{64 * 1024, 40, 1056, 300}, Case{64 * 1024, -1, 32 * 1024, 2000}}) {
        SCOPED_TRACE(testing::Message()
                     << c.dataSize << " " << c.damaged << " " << c.part << " " << c.pauseUs);
        ArrivingPiece piece(c.dataSize, c.damaged);
        BlockChecks checks;
        const size_t matched =
            piece.Receive(checks, c.part, std::string::npos, std::chrono::microseconds(c.pauseUs));
        const size_t blocks = (c.dataSize + 1023) / 1024;
        ASSERT_EQ(checks.Blocks(), blocks);
        EXPECT_EQ(matched, c.damaged < 0 ? blocks : static_cast<size_t>(c.damaged));
        piece.ExpectDelivered(matched, c.damaged);
    }
}

// Bytes that are not the piece asked for (a range the server ignored) are checked, and none of
// them reaches the caller.
TEST(BlockChecks, RefusedBytesNeverReachTheCaller)
{
    for (bool atTheEnd : {false, true}) {
        ArrivingPiece piece(64 * 1024, -1);
        BlockChecks checks;
        std::string out(piece.data.size(), '?');
        checks.Begin(piece.stored.data(), piece.stored.size(), ArrivingPiece::k_Md5Size, out.data(),
                     0, out.size());
        if (!atTheEnd)
            checks.Received(piece.stored.size(), false);
        EXPECT_EQ(checks.End(piece.stored.data(), piece.stored.size(), !atTheEnd), checks.Blocks());
        EXPECT_TRUE(out == std::string(out.size(), '?'));
    }
}

TEST(BlockChecks, APieceCutShortNeverMatchesWhole)
{
    ArrivingPiece piece(64 * 1024, -1);
    BlockChecks checks;
    // Ten whole blocks and a part of the eleventh.
    EXPECT_EQ(piece.Receive(checks, 4096, 10 * ArrivingPiece::k_Block + 500), 10u);
    // The last block without its digest.
    EXPECT_EQ(piece.Receive(checks, 4096, piece.stored.size() - 1), 63u);
}

// The receiving side moves the bytes (a string that grows): the tasks end first, and what they
// left is checked at the new place. Poisoning the old place shows a read of it.
TEST(BlockChecks, BytesThatMoveAreCheckedAtTheirNewPlace)
{
    ArrivingPiece piece(256 * 1024, -1);
    std::string first(piece.stored.size(), '\0');
    std::string out(piece.data.size(), '?');
    BlockChecks checks;
    checks.Begin(first.data(), first.size(), ArrivingPiece::k_Md5Size, out.data(), 0, out.size());
    const size_t half = piece.stored.size() / 2;
    memcpy(first.data(), piece.stored.data(), half);
    checks.Received(half, true);
    checks.Halt();
    std::string moved = piece.stored;
    memset(first.data(), 'x', first.size());
    EXPECT_EQ(checks.End(moved.data(), moved.size(), true), checks.Blocks());
    EXPECT_TRUE(out == piece.data);
}

// A file of 256 KiB stored in blocks of 1 KiB and pieces of 64 KiB (65 stored blocks each), served
// in parts of 8 KiB with a pause between them, so that the checks run while a piece arrives.
class PooledTransfer : public ::testing::Test
{
protected:
    static constexpr int32_t k_Size = 256 * 1024;

    PooledTransfer() : m_Data(StreamingTest::RandomBytes(k_Size, 9))
    {
        m_Item.m_Md5Size = 1024;
        m_Item.m_SplitSize = 64 * 1024;
        m_Pieces = StreamingTest::StoredPieces(m_Data, 1024, 64 * 1024);
        for (size_t n = 0; n < m_Pieces.size(); ++n)
            Serve(n, m_Pieces[n]);
        m_LogFolder = m_Folder.Folder("logs") + "/";
        Kestrave::Log::SetClassProperty(5, Kestrave::Log::PROPERTY_DIRECTORY,
                                        reinterpret_cast<intptr_t>(m_LogFolder.c_str()));
        Kestrave::Debug::ErrorStackSetTop(nullptr);
    }
    ~PooledTransfer() override
    {
        Kestrave::Log::CloseAllFiles(5);
        Kestrave::Log::SetClassProperty(5, Kestrave::Log::PROPERTY_DIRECTORY, 0);
        for (Kestrave::URL::ServerList* list : m_Lists)
            list->Release();
    }

    void Serve(size_t piece, const std::string& body)
    {
        TestSupport::HttpRoute route;
        route.body = body;
        route.trickleMs = 1;
        route.trickleBytes = 8 * 1024;
        m_Server.Serve("/d/f." + std::to_string(piece), route);
    }
    // A transfer item with a server list of its own: transfers that share a list run one at a
    // time.
    TransferItem Transfer()
    {
        auto* list = new Kestrave::URL::ServerList();
        list->AddRef();
        list->AddServer(m_Server.Url("/").c_str());
        m_Lists.push_back(list);
        TransferItem item;
        item.m_Transport = &m_Item;
        item.uncPath = m_Server.Url("/d/f");
        item.m_Path = "d/f";
        item.m_MaxRetry = 2;
        item.m_ServerList = list;
        return item;
    }

    TestSupport::TempFolder m_Folder;
    std::string m_LogFolder;
    TestSupport::HttpTestServer m_Server;
    Manifests::TransportItem m_Item{"t"};
    std::string m_Data;
    std::vector<std::string> m_Pieces;
    std::vector<Kestrave::URL::ServerList*> m_Lists;
};

TEST_F(PooledTransfer, ADamagedBlockInTheMiddleFailsWithTheBytesBeforeIt)
{
    // Block 20 of piece 1 (logical bytes 65536 + 20480 on) differs from its digest.
    std::string damaged = m_Pieces[1];
    damaged[20 * 1056 + 7] ^= 1;
    Serve(1, damaged);
    const int64_t offset = 1000;
    const int32_t count = 120 * 1024;
    std::string out(count, '?');
    EXPECT_FALSE(DispatchByScheme(Transfer(), out.data(), k_Size, offset, count));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "MD5 check failed - " + m_Server.Url("/d/f") + " (206)");
    EXPECT_EQ(m_Server.RequestCount("/d/f.1"), 2u);
    // Piece 0 and the blocks of piece 1 before the damaged one have reached the caller, the
    // damaged block never; a later block may have been checked and copied before the damage was
    // seen.
    const size_t before = 65536 + 20 * 1024 - offset;
    EXPECT_TRUE(out.substr(0, before) == m_Data.substr(offset, before));
    EXPECT_EQ(out.substr(before, 1024), std::string(1024, '?'));
    for (size_t at = before + 1024; at < out.size(); at += 1024) {
        const std::string block = out.substr(at, 1024);
        EXPECT_TRUE(block == m_Data.substr(offset + at, block.size()) ||
                    block == std::string(block.size(), '?'))
            << at;
    }
}

TEST_F(PooledTransfer, TwoTransfersAtOnceShareThePool)
{
    // One thread copies random ranges, the other the whole file in 48 KiB ranges, a few times.
    const TransferItem first = Transfer();
    const TransferItem second = Transfer();
    std::string ranges;
    std::thread other([&] {
        std::mt19937 random(3);
        for (int n = 0; n < 12; ++n) {
            const int64_t offset = random() % k_Size;
            const int32_t count = 1 + static_cast<int32_t>(random() % (k_Size - offset));
            std::string out(count, '\0');
            if (!DispatchByScheme(first, out.data(), k_Size, offset, count) ||
                out != m_Data.substr(offset, count))
                ranges += "range " + std::to_string(offset) + "+" + std::to_string(count) + "\n";
        }
    });
    for (int round = 0; round < 3; ++round) {
        std::string whole(k_Size, '\0');
        for (int32_t offset = 0; offset < k_Size; offset += 48 * 1024) {
            const int32_t count = std::min(48 * 1024, k_Size - offset);
            EXPECT_TRUE(DispatchByScheme(second, whole.data() + offset, k_Size, offset, count))
                << offset << " " << TestSupport::NewestErrorText();
        }
        EXPECT_TRUE(whole == m_Data) << "round " << round;
    }
    other.join();
    EXPECT_EQ(ranges, "");
}

} // namespace
