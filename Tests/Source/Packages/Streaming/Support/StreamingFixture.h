// The fixture of the streaming front door and file layer: a loopback server holding two files
// (one plain, one in the stored form of a transport item), a temporary folder, a manifest naming
// them, InitializeStreaming in SetUp and the layer's shutdown in TearDown. Partial-file open
// retries are recorded, not slept; transfers give up after one try and two seconds.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Packages/Streaming/FileLayer/FileStackStreaming.h"
#include "Packages/Streaming/Streaming.h"
#include "StoredForm.h"
#include "StreamingTestSupport.h"
#include "Support/Http/HttpTestServer.h"
#include "Support/NewestError.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"

namespace StreamingTest {

class StreamingFixture : public ::testing::Test
{
protected:
    static constexpr int32_t K = 1024;
    static constexpr int32_t kMd5Size = 512;
    static constexpr int32_t kSplitSize = 4096;

    void SetUp() override
    {
        Kestrave::Storage::SetChunkSize(K);
        Kestrave::Storage::SetOpenRetrySleepForTesting(RetryDelays::Record);
        Kestrave::Streaming::SetHttpTimeout(2000);
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        m_Plain = Pattern(40 * K + 300, 3);
        m_Stored = Pattern(20 * K + 77, 5);
        Serve("/files/plain.bin", m_Plain);
        const std::vector<std::string> pieces = StoredPieces(m_Stored, kMd5Size, kSplitSize);
        for (size_t n = 0; n < pieces.size(); ++n)
            Serve("/files/stored.bin." + std::to_string(n), pieces[n]);
        m_Folder.Folder("data");
        m_Manifest = m_Folder.File("manifest.txt", ManifestText());
        ASSERT_TRUE(Init()) << TestSupport::NewestErrorText();
    }

    void TearDown() override
    {
        Kestrave::Streaming::FileStack_Streaming::Shutdown();
        EXPECT_FALSE(Kestrave::Streaming::IsStreamingInitialized());
        Kestrave::Streaming::SetHttpTimeout(10000);
        Kestrave::Storage::SetOpenRetrySleepForTesting(nullptr);
        Kestrave::Storage::SetChunkSize(Kestrave::Storage::kDefaultChunkSize);
    }

    bool Init()
    {
        return InitializeStreaming(m_Manifest.c_str(), m_Folder.Root().c_str(), nullptr, nullptr);
    }

    void Serve(const std::string& path, const std::string& body)
    {
        TestSupport::HttpRoute route;
        route.body = body;
        m_Server.Serve(path, route);
    }

    virtual std::string ManifestText() const
    {
        const std::string sizes[] = {std::to_string(m_Plain.size()),
                                     std::to_string(m_Stored.size())};
        return "server=local\r\n\tlocation=" + m_Server.Url("/") +
               "\r\n\tmaxretry=1\r\n"
               "serverpath=files\r\n\tpath=files/\r\n"
               "transport=stored\r\n\tmd5size=" +
               std::to_string(kMd5Size) + "\r\n\tsplitsize=" + std::to_string(kSplitSize) +
               "\r\n"
               "file=data/plain.bin\r\n\tname=plain.bin\r\n\tsize=" +
               sizes[0] +
               "\r\n\tpath=files\r\n"
               "file=data/stored.bin\r\n\tname=stored.bin\r\n\tsize=" +
               sizes[1] +
               "\r\n\tpath=files\r\n\ttransportitem=stored\r\n"
               "file=data/missing.bin\r\n\tname=missing.bin\r\n\tsize=5000\r\n\tpath=files\r\n"
               "file=data/empty\r\n\tname=empty\r\n\tsize=0\r\n\tpath=files\r\n"
               "file=data/negative\r\n\tname=negative\r\n\tsize=-5\r\n\tpath=files\r\n"
               "file=data/sub/deep.bin\r\n\tname=deep.bin\r\n\tsize=10\r\n\tpath=files\r\n";
    }

    std::string Path(const std::string& name) const { return m_Folder.Path("data/" + name); }

    // Fetched chunks reach the partial file on the storage thread: waits until the range is
    // local there.
    bool WaitLocal(const std::string& name, int64_t offset, int64_t amount) const
    {
        const std::string path = Path(name);
        return TestSupport::WaitFor(
            [&] {
                return Kestrave::Streaming::IsStreamedRangeLocal(path.c_str(), offset, amount) == 1;
            },
            std::chrono::seconds(10));
    }

    Kestrave::File::StreamRecord* Open(const std::string& name)
    {
        Kestrave::File::StreamRecord* stream = nullptr;
        EXPECT_TRUE(Kestrave::File::Open(Path(name).c_str(), Kestrave::File::Perm::read, &stream))
            << name << ": " << TestSupport::NewestErrorText();
        return stream;
    }

    // The bytes a ReadAt gave (empty after a failure, with ok false).
    static std::string ReadAt(Kestrave::File::StreamRecord* stream, int64_t offset, int32_t count,
                              bool* ok = nullptr)
    {
        std::string out(static_cast<size_t>(count), '\0');
        int32_t done = count;
        const bool read = Kestrave::File::ReadAt(stream, out.data(), offset, &done, 0);
        if (ok)
            *ok = read;
        out.resize(read ? static_cast<size_t>(done) : 0);
        return out;
    }

    // The byte ranges the server was asked for on the path, in order.
    std::vector<std::pair<int64_t, int64_t>> RangesAsked(const std::string& path) const
    {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const TestSupport::HttpRequestLog& entry : m_Server.Requests()) {
            long long first = -1;
            long long last = -1;
            if (entry.path == path &&
                sscanf(entry.Header("Range").c_str(), "bytes=%lld-%lld", &first, &last) == 2)
                out.emplace_back(first, last);
        }
        return out;
    }

    TestSupport::TempFolder m_Folder;
    TestSupport::HttpTestServer m_Server;
    std::string m_Plain;
    std::string m_Stored;
    std::string m_Manifest;
};

// Closes the stream at the end of the scope.
struct StreamCloser
{
    Kestrave::File::StreamRecord* stream;
    ~StreamCloser()
    {
        if (stream)
            Kestrave::File::Close(stream);
    }
};

} // namespace StreamingTest
