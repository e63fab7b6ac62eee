// Hundreds of reader threads of a child process read at once, each a part of its own chunk, from
// a good server that answers after a short delay: far more reads than the storage's chunk pool
// holds chunks fetch at the same time. Every read must give the file's bytes, and the digest
// checks of the stored file's transfers must leave no more threads behind than one per core.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "Support/ReaderLoadFixture.h"

namespace {

class ManyReaders : public StreamingTest::ReaderLoadFixture
{
protected:
    ManyReaders() : ReaderLoadFixture(10) {}

    struct Counts
    {
        int ok = -1;
        int wrong = -1;
        int failed = -1;
        int threads = -1; // of the child once every reader ended and the layer shut down
    };

    Counts Read(int readers, const std::string& name)
    {
        const TestSupport::ChildResult child =
            RunLoad({"many", std::to_string(readers), Path(name + ".bin"), Source(name)});
        Counts counts;
        EXPECT_EQ(sscanf(child.out.c_str(), "ok %d wrong %d failed %d threads %d", &counts.ok,
                         &counts.wrong, &counts.failed, &counts.threads),
                  4)
            << child.out;
        EXPECT_EQ(counts.ok, readers) << child.out << child.err;
        return counts;
    }
};

TEST_F(ManyReaders, ReadsThatFindEveryPoolChunkHeldWaitForOneAndAllAreRight)
{
    for (int readers : {256, 1024}) {
        SCOPED_TRACE(readers);
        Read(readers, "big");
    }
}

TEST_F(ManyReaders, TheDigestChecksOfManyTransfersLeaveAtMostOneThreadPerCore)
{
    // The plain file's transfers start no checks: what its run leaves is the package's own.
    const Counts plain = Read(16, "big");
    const Counts stored = Read(256, "stored");
    EXPECT_LE(stored.threads, plain.threads + int(std::thread::hardware_concurrency()))
        << "plain " << plain.threads;
}

} // namespace
