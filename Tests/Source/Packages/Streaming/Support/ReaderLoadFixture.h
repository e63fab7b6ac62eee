// The fixture of the tests that run many reader threads in a child process
// (streaming_load_child): a loopback server that answers after a delay, a temporary folder and a
// manifest of eight small plain files (40 chunks of 1024 bytes each), a large plain file of 1,025
// chunks and a file of 257 chunks stored with md5size 64 and splitsize 4096 (each chunk 16 blocks
// and their digests).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "StoredForm.h"
#include "StreamingTestSupport.h"
#include "Support/ChildProcess.h"
#include "Support/Http/HttpTestServer.h"
#include "Support/TempFolder.h"

namespace StreamingTest {

class ReaderLoadFixture : public ::testing::Test
{
protected:
    static constexpr int32_t K = 1024;
    static constexpr int kSmallFiles = 8;
    static constexpr int32_t kMd5Size = 64;
    static constexpr int32_t kSplitSize = 4096;

    // Every answer of the server comes after delayMs.
    explicit ReaderLoadFixture(int delayMs)
        : m_Big(Pattern(1024 * K + 300, 11)), m_Stored(Pattern(256 * K + 77, 13))
    {
        std::string files;
        for (int i = 0; i < kSmallFiles; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            m_Small.push_back(Pattern(40 * K, 20 + i));
            Serve("/files/" + name, m_Small.back(), delayMs);
            files += Entry(name, m_Small.back().size(), "");
        }
        Serve("/files/big.bin", m_Big, delayMs);
        files += Entry("big.bin", m_Big.size(), "");
        const std::vector<std::string> pieces = StoredPieces(m_Stored, kMd5Size, kSplitSize);
        for (size_t n = 0; n < pieces.size(); ++n)
            Serve("/files/stored.bin." + std::to_string(n), pieces[n], delayMs);
        files += Entry("stored.bin", m_Stored.size(), "\ttransportitem=stored\r\n");
        m_Folder.Folder("data");
        m_Manifest =
            m_Folder.File("manifest.txt", "server=local\r\n\tlocation=" + m_Server.Url("/") +
                                              "\r\n\tmaxretry=1\r\n"
                                              "serverpath=files\r\n\tpath=files/\r\n"
                                              "transport=stored\r\n\tmd5size=" +
                                              std::to_string(kMd5Size) + "\r\n\tsplitsize=" +
                                              std::to_string(kSplitSize) + "\r\n" + files);
        m_Folder.File("big.source", m_Big);
        m_Folder.File("stored.source", m_Stored);
    }

    std::string Path(const std::string& name) const { return m_Folder.Path("data/" + name); }
    std::string SmallPath(int i) const { return Path("f" + std::to_string(i) + ".bin"); }
    std::string Source(const std::string& name) const { return m_Folder.Path(name + ".source"); }

    // The child with the arguments after the manifest and the folder; it must exit with 0 and
    // report no fault of the sanitizers nor an assertion.
    TestSupport::ChildResult RunLoad(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all = {m_Manifest, m_Folder.Root()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        TestSupport::ChildOptions options;
        options.limit = std::chrono::seconds(120);
        TestSupport::ChildResult child =
            TestSupport::RunChild(STREAMING_LOAD_CHILD_PATH, all, options);
        EXPECT_TRUE(child.ExitedWith(0)) << child.ExitStatus() << "\n" << child.err << child.error;
        for (const char* report : {"Sanitizer", "runtime error", "Assertion", "assert"})
            EXPECT_EQ(child.err.find(report), std::string::npos) << child.err;
        return child;
    }

    TestSupport::HttpTestServer m_Server;
    TestSupport::TempFolder m_Folder;
    std::vector<std::string> m_Small;
    std::string m_Big;
    std::string m_Stored;
    std::string m_Manifest;

private:
    void Serve(const std::string& path, const std::string& body, int delayMs)
    {
        TestSupport::HttpRoute route;
        route.body = body;
        route.delayMs = delayMs;
        m_Server.Serve(path, route);
    }

    static std::string Entry(const std::string& name, size_t size, const std::string& extra)
    {
        return "file=data/" + name + "\r\n\tname=" + name + "\r\n\tsize=" + std::to_string(size) +
               "\r\n\tpath=files\r\n" + extra;
    }
};

} // namespace StreamingTest
