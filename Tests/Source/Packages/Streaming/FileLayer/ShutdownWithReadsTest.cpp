// The end of streaming while other threads read: 8 reader threads of a child process have reads
// of absent chunks in flight on a server that delays its answers, and the child shuts the layer
// down, or returns from main. Nothing may crash, hang or report a fault of memory or threads; the
// reads end (failing where their bytes never came); the exit status and output are the child's
// own; and what reached the partial file is the file's own bytes.
#include <gtest/gtest.h>

#include <string>

#include "Support/ChildProcess.h"
#include "Support/StreamingFixture.h"

namespace {

class ShutdownWithReads : public StreamingTest::StreamingFixture
{
protected:
    // The child in the mode, with the server answering each request after the delay; it must
    // exit with 0 and report no fault of the sanitizers nor an assertion.
    TestSupport::ChildResult RunReaders(const char* mode, int delayMs)
    {
        TestSupport::HttpRoute slow;
        slow.body = m_Plain;
        slow.delayMs = delayMs;
        m_Server.Serve("/files/plain.bin", slow);
        TestSupport::ChildResult child = TestSupport::RunChild(
            STREAMING_READERS_CHILD_PATH, {m_Manifest, m_Folder.Root(), Path("plain.bin"), mode});
        EXPECT_TRUE(child.ExitedWith(0)) << child.ExitStatus() << "\n" << child.err << child.error;
        for (const char* report : {"Sanitizer", "runtime error", "Assertion", "assert"})
            EXPECT_EQ(child.err.find(report), std::string::npos) << child.err;
        return child;
    }
};

TEST_F(ShutdownWithReads, AShutdownEndsTheReadsInFlightAndWaitsForThem)
{
    // Answers come later than the child's shutdown: the reads were stopped, not waited out, and
    // a read after the shutdown gives nothing.
    EXPECT_EQ(RunReaders("shutdown", 5000).out, "reads ok 0 failed 8\nafter failed\n");
}

TEST_F(ShutdownWithReads, ReturningFromMainWithReadsInFlightExitsCleanly)
{
    // Answers keep arriving while the process exits.
    EXPECT_EQ(RunReaders("exit", 100).out, "returning\n");

    // The chunks that reached the partial file are the file's bytes: the file holds the logical
    // bytes, then one bit per chunk of 1024.
    const std::string partial = StreamingTest::ReadBytes(Path("plain.bin"));
    const size_t size = m_Plain.size();
    const size_t chunks = (size + K - 1) / K;
    ASSERT_EQ(partial.size(), size + (chunks + 7) / 8 + 24);
    int present = 0;
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
        if (!(partial[size + chunk / 8] >> (chunk % 8) & 1))
            continue;
        ++present;
        EXPECT_EQ(partial.substr(chunk * K, K), m_Plain.substr(chunk * K, K)) << chunk;
    }
    EXPECT_GT(present, 0);
}

} // namespace
