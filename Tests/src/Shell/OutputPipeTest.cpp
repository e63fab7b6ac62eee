// Redirection of a standard stream into a pipe: line buffering, raw writes and child processes
// arrive at the reading end, and the stream's descriptor comes back afterwards.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Shell/OutputPipe.h"

extern char** environ;

namespace {

using Vellicor::Shell::OutputPipe;

// Everything that has arrived, without waiting for more.
std::string Drain(OutputPipe* pipe)
{
    std::string all;
    char buffer[512];
    ssize_t got;
    while ((got = pipe->Read(buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<size_t>(got));
    return all;
}

struct FileId
{
    dev_t device;
    ino_t inode;
};

FileId IdOf(int descriptor)
{
    struct stat st = {};
    fstat(descriptor, &st);
    return {st.st_dev, st.st_ino};
}

TEST(OutputPipe, WritesArriveInOrderAndTheStreamComesBack)
{
    // The stream has been written to, fully buffered, before it is redirected.
    fflush(stdout);
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    fputs("", stdout);
    printf("%s", "[ before the pipe ]\n");
    fflush(stdout);
    const FileId before = IdOf(STDOUT_FILENO);
    std::string putLine;
    std::string first;
    std::string second;
    int emptyError = 0;
    int childStatus = -1;
    ssize_t atEnd = -1;
    ssize_t rawWritten = -1;
    {
        OutputPipe pipe;
        ASSERT_TRUE(pipe.Redirect(stdout, STDOUT_FILENO));
        char nothing[8];
        emptyError = pipe.Read(nothing, sizeof nothing) < 0 ? errno : 0;

        // A line through stdio needs no flush: the stream is line-buffered, also for puts, which
        // ends its line with a single character, written first into the old write area.
        puts("put line");
        putLine = Drain(&pipe);
        printf("progress %d\n", 1);
        rawWritten = write(STDOUT_FILENO, "raw\n", 4);
        printf("partial");
        first = Drain(&pipe);
        printf(" line\n");
        // A child process writes into the same pipe.
        const char* argv[] = {"sh", "-c", "echo child", nullptr};
        pid_t child;
        if (posix_spawnp(&child, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
            waitpid(child, &childStatus, 0);
        second = Drain(&pipe);

        pipe.Restore();
        // Nothing writes into the pipe any more: what is left, then the end.
        char rest[8];
        atEnd = pipe.Read(rest, sizeof rest);
    }
    const FileId after = IdOf(STDOUT_FILENO);
    EXPECT_EQ(emptyError, EAGAIN);
    EXPECT_EQ(putLine, "put line\n");
    EXPECT_EQ(first, "progress 1\nraw\n");
    EXPECT_EQ(second, "partial line\nchild\n");
    EXPECT_EQ(childStatus, 0);
    EXPECT_EQ(atEnd, 0);
    EXPECT_EQ(rawWritten, 4);
    EXPECT_EQ(after.device, before.device);
    EXPECT_EQ(after.inode, before.inode);
}

TEST(OutputPipe, StandardErrorIsLineBufferedToo)
{
    std::string got;
    {
        OutputPipe pipe;
        ASSERT_TRUE(pipe.Redirect(stderr, STDERR_FILENO));
        fprintf(stderr, "WARNING: %s\n", "one");
        fprintf(stderr, "no end yet");
        got = Drain(&pipe);
        fprintf(stderr, "\n");
        got += '|';
        got += Drain(&pipe);
    }
    EXPECT_EQ(got, "WARNING: one\n|no end yet\n");
}

TEST(OutputPipe, ClosedDescriptorIsKeptTakenAfterwards)
{
    // A descriptor that was closed before comes back as a sink, so no later file takes its place.
    const int spare = dup(STDOUT_FILENO);
    ASSERT_GE(spare, 0);
    close(STDOUT_FILENO);
    bool redirected;
    int reopened;
    {
        OutputPipe pipe;
        redirected = pipe.Redirect(stdout, STDOUT_FILENO);
    }
    reopened = open("/dev/null", O_RDONLY);
    const bool descriptorOpen = fcntl(STDOUT_FILENO, F_GETFD) >= 0;
    dup2(spare, STDOUT_FILENO);
    close(spare);
    if (reopened >= 0)
        close(reopened);
    EXPECT_TRUE(redirected);
    EXPECT_TRUE(descriptorOpen);
    EXPECT_NE(reopened, STDOUT_FILENO);
}

} // namespace

TEST(OutputPipe, BothStreamsInOnePipeArriveInTheOrderWrittenAndBothComeBack)
{
    const FileId outBefore = IdOf(STDOUT_FILENO);
    const FileId errBefore = IdOf(STDERR_FILENO);
    std::string got;
    bool second = false;
    {
        OutputPipe pipe;
        ASSERT_TRUE(pipe.Redirect(stdout, STDOUT_FILENO));
        second = pipe.Redirect(stderr, STDERR_FILENO);
        // Each stream's copy of what it was before is kept.
        EXPECT_GE(pipe.Saved(STDOUT_FILENO), 0);
        EXPECT_GE(pipe.Saved(STDERR_FILENO), 0);
        puts("progress one");
        fprintf(stderr, "WARNING: %s\n", "between");
        puts("progress two");
        ASSERT_EQ(write(STDERR_FILENO, "raw error\n", 10), 10);
        got = Drain(&pipe);
    }
    EXPECT_TRUE(second);
    EXPECT_EQ(got, "progress one\nWARNING: between\nprogress two\nraw error\n");
    const FileId outAfter = IdOf(STDOUT_FILENO);
    const FileId errAfter = IdOf(STDERR_FILENO);
    EXPECT_EQ(outAfter.device, outBefore.device);
    EXPECT_EQ(outAfter.inode, outBefore.inode);
    EXPECT_EQ(errAfter.device, errBefore.device);
    EXPECT_EQ(errAfter.inode, errBefore.inode);
}
