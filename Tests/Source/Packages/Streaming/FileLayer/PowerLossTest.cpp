// A streamed file across a power loss: an ordinary user's process streams a 2,000,000-byte file
// (traced), and every disk state a power loss may leave in its folder is opened again with the
// streaming layer and read whole. Whatever was lost is fetched again: the reads give the source's
// bytes and nothing else, whether the loss came while the file was being set up or after chunks
// had been marked present.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "Packages/Streaming/FileLayer/FileStackStreaming.h"
#include "Packages/Streaming/Streaming.h"
#include "Support/CrashStates.h"
#include "Support/Http/HttpTestServer.h"
#include "Support/NewestError.h"
#include "Support/StreamingTestSupport.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "System/File/File.h"

using namespace Kestrave;
namespace CrashStates = TestSupport::CrashStates;

namespace {

constexpr int64_t kSize = 2000000;
// The account of an ordinary user for a test run as root.
constexpr uid_t kNobody = 65534;

// Opens the streamed file, reads `amount` bytes from its start and closes it: the bytes, or ""
// with the reason in *why.
std::string ReadStreamed(const std::string& path, int64_t amount, std::string* why)
{
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path.c_str(), File::Perm::read, &stream)) {
        *why = "the open failed: " + TestSupport::NewestErrorText();
        return "";
    }
    std::string bytes;
    for (int64_t at = 0; at < amount;) {
        int32_t count = static_cast<int32_t>(std::min<int64_t>(kSize, amount - at));
        std::string piece(static_cast<size_t>(count), '\0');
        if (!File::ReadAt(stream, piece.data(), at, &count, 0) || count <= 0) {
            *why = "a read at " + std::to_string(at) + " failed: " + TestSupport::NewestErrorText();
            File::Close(stream);
            return "";
        }
        bytes.append(piece, 0, static_cast<size_t>(count));
        at += count;
    }
    File::Close(stream);
    return bytes;
}

// The traced workload: streams the first STREAMING_POWER_LOSS_READ bytes as an ordinary user and
// waits until they are in the partial file.
TEST(StreamingPowerLossChild, Workload)
{
    const char* manifest = getenv("STREAMING_POWER_LOSS_MANIFEST");
    const char* root = getenv("STREAMING_POWER_LOSS_ROOT");
    const char* read = getenv("STREAMING_POWER_LOSS_READ");
    if (manifest == nullptr || root == nullptr || read == nullptr)
        GTEST_SKIP() << "the traced half of the StreamingPowerLoss tests";
    if (geteuid() == 0) {
        ASSERT_EQ(setgid(kNobody), 0);
        ASSERT_EQ(setuid(kNobody), 0);
    }
    const int64_t amount = atoll(read);
    Streaming::SetHttpTimeout(10000);
    ASSERT_TRUE(InitializeStreaming(manifest, root, nullptr, nullptr))
        << TestSupport::NewestErrorText();
    const std::string path = std::string(root) + "/data/big.bin";
    std::string why;
    EXPECT_EQ(ReadStreamed(path, amount, &why), StreamingTest::Pattern(kSize, 11).substr(0, amount))
        << why;
    EXPECT_TRUE(TestSupport::WaitFor(
        [&] { return Streaming::IsStreamedRangeLocal(path.c_str(), 0, amount) == 1; },
        std::chrono::seconds(30)));
    Streaming::FileStack_Streaming::Shutdown();
}

class StreamingPowerLoss : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Source = StreamingTest::Pattern(kSize, 11);
        TestSupport::HttpRoute route;
        route.body = m_Source;
        m_Server.Serve("/files/big.bin", route);
        m_Data = m_Folder.Folder("data");
        m_Manifest = m_Folder.File("manifest.txt",
                                   "server=local\r\n\tlocation=" + m_Server.Url("/") +
                                       "\r\n\tmaxretry=1\r\nserverpath=files\r\n\tpath=files/\r\n"
                                       "file=data/big.bin\r\n\tname=big.bin\r\n\tsize=" +
                                       std::to_string(kSize) + "\r\n\tpath=files\r\n");
        // The workload runs as an ordinary user.
        if (geteuid() == 0) {
            chmod(m_Folder.Root().c_str(), 0755);
            chmod(m_Manifest.c_str(), 0644);
            ASSERT_EQ(chown(m_Data.c_str(), kNobody, kNobody), 0);
        }
    }

    // Streams the first `amount` bytes under the tracer, then opens every state a power loss may
    // leave and reads the file whole.
    void Judge(int64_t amount)
    {
        const CrashStates::Recording recording = CrashStates::Record(
            m_Data, CrashStates::ThisTest("StreamingPowerLossChild.Workload",
                                          {{"STREAMING_POWER_LOSS_MANIFEST", m_Manifest},
                                           {"STREAMING_POWER_LOSS_ROOT", m_Folder.Root()},
                                           {"STREAMING_POWER_LOSS_READ", std::to_string(amount)}}));
        if (recording.error == "strace is not installed")
            GTEST_SKIP() << recording.error;
        ASSERT_TRUE(recording.error.empty()) << recording.error;
        CrashStates::Limits limits;
        limits.cutsPerFile = 8;
        limits.subsetsPerFile = 12;
        limits.namesPerPoint = 4;
        const std::string path = m_Data + "/big.bin";
        const CrashStates::Report report = CrashStates::Explore(
            recording, CrashStates::AllModels(),
            [&](const CrashStates::State&) -> std::string {
                if (!InitializeStreaming(m_Manifest.c_str(), m_Folder.Root().c_str(), nullptr,
                                         nullptr))
                    return "streaming does not start: " + TestSupport::NewestErrorText();
                std::string why;
                const std::string bytes = ReadStreamed(path, kSize, &why);
                Streaming::FileStack_Streaming::Shutdown();
                if (!why.empty())
                    return why;
                if (bytes == m_Source)
                    return "";
                size_t wrong = 0;
                while (wrong < bytes.size() && bytes[wrong] == m_Source[wrong])
                    ++wrong;
                return "the resumed file gives other bytes than the source's from byte " +
                       std::to_string(wrong);
            },
            limits);
        EXPECT_TRUE(report.Passed()) << report.Summary();
    }

    TestSupport::TempFolder m_Folder;
    TestSupport::HttpTestServer m_Server;
    std::string m_Source;
    std::string m_Data;
    std::string m_Manifest;
};

// The loss comes while the partial file is made: a later open never takes a file that is only
// being set up for a complete copy.
TEST_F(StreamingPowerLoss, AFileBeingSetUpIsNeverTakenForAComplete)
{
    Judge(100);
}

// The loss comes after chunks were fetched and marked: a chunk marked present holds its bytes.
TEST_F(StreamingPowerLoss, ChunksMarkedPresentHoldTheirBytes)
{
    Judge(kSize);
}

} // namespace
