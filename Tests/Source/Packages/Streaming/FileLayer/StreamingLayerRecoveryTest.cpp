// The streaming file layer over partial files that other runs and other processes left: a trailer
// written with another chunk size, a program that ends with a stream open, and a lock that another
// process holds for a while.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/StreamingFixture.h"

using namespace Kestrave;
using StreamingTest::StreamCloser;

namespace {

// The plain and stored files, and a third one of many chunks with a file version.
class StreamingRecovery : public StreamingTest::StreamingFixture
{
protected:
    static constexpr int32_t kBigVersion = 7;

    void SetUp() override
    {
        m_Big = StreamingTest::Pattern(300000, 9);
        Serve("/files/big.bin", m_Big);
        StreamingFixture::SetUp();
    }

    std::string ManifestText() const override
    {
        return StreamingFixture::ManifestText() +
               "file=data/big.bin\r\n\tname=big.bin\r\n\tsize=" + std::to_string(m_Big.size()) +
               "\r\n\tfileversion=" + std::to_string(kBigVersion) + "\r\n\tpath=files\r\n";
    }

    std::string m_Big;
};

// Whether another process holds the exclusive lock on the file.
bool LockedElsewhere(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held)
        flock(fd, LOCK_UN);
    close(fd);
    return held;
}

TEST_F(StreamingRecovery, TrailerOfAnotherChunkSizeServesTheRightBytesInBothReadSizes)
{
    const std::string path = Path("big.bin");
    const int64_t L = static_cast<int64_t>(m_Big.size());
    const int32_t chunkCount = static_cast<int32_t>((L + K - 1) / K);
    for (const int32_t foreign : {16 * K, K / 4, 3000}) {
        for (const int32_t readSize : {100003, 16384}) {
            SCOPED_TRACE(std::to_string(foreign) + " / " + std::to_string(readSize));
            // Every third chunk of the old size is present; the absent ones hold bytes that must
            // never be served.
            const int32_t oldCount = static_cast<int32_t>((L + foreign - 1) / foreign);
            std::string present(size_t(oldCount), '0');
            std::string data(size_t(L), '\xEE');
            for (int32_t chunk = 1; chunk < oldCount; chunk += 3) {
                present[size_t(chunk)] = '1';
                const size_t at = size_t(chunk) * size_t(foreign);
                data.replace(at, size_t(foreign), m_Big.substr(at, size_t(foreign)));
            }
            data.resize(size_t(L));
            unlink((path + ".lock").c_str());
            StreamingTest::WriteBytes(path, data + StreamingTest::BitmapOf(present) +
                                                StreamingTest::Footer(L, foreign, kBigVersion));
            // Our chunks that lie wholly in present old chunks are kept and not fetched again.
            std::vector<bool> kept(size_t(chunkCount), true);
            for (int64_t at = 0; at < L; ++at)
                if (present[size_t(at / foreign)] == '0')
                    kept[size_t(at / K)] = false;
            const size_t asked = m_Server.Requests().size();

            File::StreamRecord* stream = Open("big.bin");
            ASSERT_NE(stream, nullptr);
            {
                StreamCloser closer{stream};
                for (int64_t at = 0; at < L; at += readSize) {
                    const int32_t count = static_cast<int32_t>(std::min<int64_t>(readSize, L - at));
                    ASSERT_EQ(ReadAt(stream, at, count), m_Big.substr(size_t(at), size_t(count)))
                        << "at " << at;
                }
                ASSERT_TRUE(WaitLocal("big.bin", 0, L));
            }
            const std::vector<TestSupport::HttpRequestLog> requests = m_Server.Requests();
            for (size_t n = asked; n < requests.size(); ++n) {
                long long first = -1;
                long long last = -1;
                ASSERT_EQ(
                    sscanf(requests[n].Header("Range").c_str(), "bytes=%lld-%lld", &first, &last),
                    2);
                for (long long chunk = first / K; chunk <= last / K; ++chunk)
                    EXPECT_FALSE(kept[size_t(chunk)]) << "chunk " << chunk << " fetched again";
            }
            // The file now carries the unit's chunk size, every chunk present.
            EXPECT_EQ(StreamingTest::ReadBytes(path),
                      m_Big + StreamingTest::BitmapOf(std::string(size_t(chunkCount), '1')) +
                          StreamingTest::Footer(L, K, kBigVersion));
        }
    }
}

TEST_F(StreamingRecovery, AProcessEndingWithAStreamOpenKeepsWhatItFetched)
{
    // The child streams with the default chunk size; it reads a chunk and five bytes of the
    // second, which it fetches whole.
    const int32_t chunk = Storage::kDefaultChunkSize;
    const int64_t L = static_cast<int64_t>(m_Plain.size());
    ASSERT_EQ((L + chunk - 1) / chunk, 3);
    TestSupport::ChildResult child = TestSupport::RunChild(
        STREAMING_EXIT_CHILD_PATH,
        {m_Manifest, m_Folder.Root(), Path("plain.bin"), std::to_string(chunk + 5)});
    ASSERT_TRUE(child.ExitedWith(0)) << child.err << child.error;
    EXPECT_EQ(child.out, std::to_string(chunk + 5) + "\n");
    EXPECT_NE(child.err.find("never closed"), std::string::npos) << child.err;
    EXPECT_NE(child.err.find(Path("plain.bin")), std::string::npos) << child.err;
    EXPECT_FALSE(StreamingTest::Exists(Path("plain.bin.lock")));
    const std::string bytes = StreamingTest::ReadBytes(Path("plain.bin"));
    EXPECT_EQ(bytes.substr(0, size_t(2 * chunk)), m_Plain.substr(0, size_t(2 * chunk)));
    EXPECT_EQ(bytes.substr(size_t(L)),
              StreamingTest::BitmapOf("110") + StreamingTest::Footer(L, chunk, 0));
}

// The opener of a stream left open at shutdown may still use it: a read gives no bytes, the close
// frees it, and no other descriptor of the process is closed on its behalf.
TEST_F(StreamingRecovery, AStreamLeftOpenAtShutdownFailsItsReadsAndClosesCleanly)
{
    File::StreamRecord* stream = Open("plain.bin");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(ReadAt(stream, 0, 100), m_Plain.substr(0, 100));
    Streaming::FileStack_Streaming::Shutdown();
    EXPECT_NE(TestSupport::NewestErrorText().find("never closed"), std::string::npos);
    EXPECT_EQ(ReadAt(stream, 0, 100), "");
    EXPECT_TRUE(File::Close(stream));
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input was closed";
    EXPECT_FALSE(StreamingTest::Exists(Path("plain.bin.lock")));
}

// The open retries of the test: the first one opens another streamed file from another thread,
// the second waits for the lock's holder to end.
struct LockRetries
{
    static LockRetries*& Current()
    {
        static LockRetries* current = nullptr;
        return current;
    }
    static void Sleep(uint32_t milliseconds)
    {
        LockRetries& self = *Current();
        self.delays.push_back(milliseconds);
        if (self.delays.size() == 1) {
            // A bound only on a stall: the open of another file takes a few milliseconds.
            // The future outlives the open: a stalled one is collected after it.
            self.other = std::async(std::launch::async, self.openOther);
            if (self.other.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
                self.otherOpened = self.other.get();
            else
                self.otherStalled = true;
        }
        if (self.delays.size() == 2 && self.holder)
            self.holderResult = self.holder->Wait();
    }

    std::vector<uint32_t> delays;
    std::function<bool()> openOther;
    std::future<bool> other;
    bool otherOpened = false;
    bool otherStalled = false;
    TestSupport::Child* holder = nullptr;
    std::optional<TestSupport::ChildResult> holderResult;
};

TEST_F(StreamingRecovery, AnOpenWaitingForAnotherProcessesLockTakesItOnceTheHolderEnds)
{
    // A damaged trailer: only the lock holder may start the file again.
    const std::string path = Path("plain.bin");
    StreamingTest::WriteBytes(path, StreamingTest::Pattern(100));
    TestSupport::Child holder("/usr/bin/flock", {"-o", path + ".lock", "sleep", "4"});
    ASSERT_NE(holder.Pid(), -1);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return LockedElsewhere(path + ".lock"); },
                                     std::chrono::seconds(10)));

    LockRetries retries;
    retries.holder = &holder;
    retries.openOther = [this] {
        File::StreamRecord* other = nullptr;
        if (!File::Open(Path("stored.bin").c_str(), File::Perm::read, &other))
            return false;
        const bool read = ReadAt(other, 0, 10) == m_Stored.substr(0, 10);
        return File::Close(other) && read;
    };
    LockRetries::Current() = &retries;
    Storage::SetOpenRetrySleepForTesting(LockRetries::Sleep);
    File::StreamRecord* stream = nullptr;
    const bool opened = File::Open(path.c_str(), File::Perm::read, &stream);
    Storage::SetOpenRetrySleepForTesting(StreamingTest::RetryDelays::Record);
    LockRetries::Current() = nullptr;
    ASSERT_TRUE(opened) << TestSupport::NewestErrorText();
    StreamCloser closer{stream};

    // Refused while the holder ran, taken on the attempt right after it ended.
    ASSERT_TRUE(retries.holderResult && retries.holderResult->ExitedWith(0));
    EXPECT_EQ(retries.delays, (std::vector<uint32_t>{100, 500}));
    // Meanwhile another file opened, read and closed in this process.
    EXPECT_FALSE(retries.otherStalled) << "the other open waited for this one";
    EXPECT_TRUE(retries.otherOpened);
    EXPECT_EQ(ReadAt(stream, 0, static_cast<int32_t>(m_Plain.size())), m_Plain);
}

} // namespace
