// The small POSIX helpers of the platform layers: the slot mailbox's hand-over and its time-outs,
// whole reads and writes on pipes, and fixed-buffer copies.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "Platform/Posix/FixedText.h"
#include "Platform/Posix/Mailbox.h"
#include "Platform/Posix/WholeIO.h"

namespace {

using Platform::Posix::MailSlot;

// Exercises a mailbox between two threads, then whole pipe transfers and bounded text copies. A
// sender claims a slot, writes its question and posts; the receiver takes the slot, writes the
// answer and finishes; the sender awaits that and releases the slot. The payload fields are plain
// ints, so the slot's state is what orders access to them: a field may be touched only by the side
// that holds the letter at that step.
struct Letter
{
    MailSlot mail;
    int question = 0;
    int answer = 0;
};

// kLong is for waits that should be answered and kShort, 500 times less, for waits that should run
// out, so the time-outs cost the test little while a slow machine does not fail it.
constexpr int64_t kLong = 10LL * 1000 * 1000 * 1000;
constexpr int64_t kShort = 20LL * 1000 * 1000;

TEST(Mailbox, ReceiverAnswersWhatTheSenderPosted)
{
    static Letter table[2];
    // Nine lies outside the two-slot table, so the 0 expected below must have been written by the
    // claim.
    uint32_t index = 9;
    Letter* letter = Platform::Posix::ClaimFreeSlot(table, &index);
    ASSERT_EQ(letter, &table[0]);
    EXPECT_EQ(index, 0u);
    letter->question = 20;
    letter->mail.Post();
    std::thread receiver([&] {
        // The index is captured by reference and read here, before Finish. The sender's later
        // claims overwrite it, which is sound because they come after Await has returned.
        Letter& taken = table[index];
        ASSERT_TRUE(taken.mail.Take());
        EXPECT_FALSE(taken.mail.Take()); // taken once only
        taken.answer = taken.question + 1;
        taken.mail.Finish();
    });
    ASSERT_TRUE(letter->mail.Await(kLong));
    EXPECT_EQ(letter->answer, 21);
    // Done but not yet released: the slot is not free.
    EXPECT_EQ(Platform::Posix::ClaimFreeSlot(table, &index), &table[1]);
    letter->mail.Release();
    receiver.join();
    // Slot 0 is free again, while slot 1 is still held by the claim made above as a check. The
    // claim after this one therefore finds nothing.
    EXPECT_EQ(Platform::Posix::ClaimFreeSlot(table, &index), &table[0]);
    EXPECT_EQ(Platform::Posix::ClaimFreeSlot(table, &index), nullptr);
}

TEST(Mailbox, SlotsOfSendersThatGaveUpAreFreedByTheReceiver)
{
    // Posted and never taken: abandoned, freed by the receiver's next Take.
    MailSlot posted;
    ASSERT_TRUE(posted.Claim());
    posted.Post();
    EXPECT_FALSE(posted.Await(kShort));
    EXPECT_FALSE(posted.Claim());
    // Take reports no letter, yet this call is what frees the slot: the claim before it fails and
    // the one after it succeeds.
    EXPECT_FALSE(posted.Take());
    EXPECT_TRUE(posted.Claim());

    // Taken and not finished in time: orphaned, freed by the receiver's Finish.
    MailSlot taken;
    ASSERT_TRUE(taken.Claim());
    taken.Post();
    ASSERT_TRUE(taken.Take());
    EXPECT_FALSE(taken.Await(kShort));
    // The receiver may still be writing its answer. Were the slot free at the time-out, that
    // answer could land in a new sender's letter.
    EXPECT_FALSE(taken.Claim());
    taken.Finish();
    EXPECT_TRUE(taken.Claim());
}

class Pipe : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(pipe(m_Ends), 0); }
    // Skips ends marked -1, so an end closed by the test is not closed again, when its number
    // might already belong to another descriptor.
    void TearDown() override
    {
        for (int end : m_Ends)
            if (end >= 0)
                close(end);
    }
    void CloseEnd(int which)
    {
        close(m_Ends[which]);
        m_Ends[which] = -1;
    }
    int m_Ends[2] = {-1, -1};
};

TEST_F(Pipe, WholeReadGathersPiecesAndTellsAnEarlyEnd)
{
    // The pieces hold 2, 3 and 1 bytes with pauses between them. Reading 4 takes "ab" and "cd"
    // across two writes and leaves "ef" for the next read.
    std::thread writer([this] {
        for (const char* piece : {"ab", "cde", "f"}) {
            EXPECT_TRUE(Platform::Posix::WriteWhole(m_Ends[1], piece, strlen(piece)));
            usleep(10000);
        }
        CloseEnd(1);
    });
    char text[5] = {};
    ASSERT_TRUE(Platform::Posix::ReadWhole(m_Ends[0], text, 4));
    EXPECT_EQ(std::string(text, 4), "abcd");
    char rest[8] = {};
    EXPECT_FALSE(Platform::Posix::ReadWhole(m_Ends[0], rest, sizeof rest));
    // Two bytes and then the end arrive where eight were asked for. An errno of 0 tells this early
    // end from a system error.
    EXPECT_EQ(errno, 0);
    writer.join();

    // Starts at 7 to show that the count is written at the end of the pipe too, where ReadUpTo
    // succeeds with nothing.
    size_t done = 7;
    EXPECT_TRUE(Platform::Posix::ReadUpTo(m_Ends[0], rest, sizeof rest, &done));
    EXPECT_EQ(done, 0u);
}

TEST_F(Pipe, WholeWriteToAClosedPipeFailsWithTheSystemError)
{
    CloseEnd(0);
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    // By default SIGPIPE would end the whole test process before WriteWhole could return EPIPE.
    // The old disposition is put back for the tests that follow.
    sigaction(SIGPIPE, &ignore, &previous);
    EXPECT_FALSE(Platform::Posix::WriteWhole(m_Ends[1], "x", 1));
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(FixedText, CopiesWholeOrLeavesAnEmptyText)
{
    // The size must not exceed the 8 bytes of the buffer below. "abc" needs 4 bytes with its
    // terminator and fits in 4; "abcd" needs 5 and is refused.
    const struct
    {
        const char* text;
        size_t size;
        bool copied;
        const char* result;
    } cases[] = {
        {"abc", 8, true, "abc"}, {"abc", 4, true, "abc"}, // the terminator fills the last byte
        {"abcd", 4, false, ""},                           // would be cut
        {"", 4, false, ""},      {nullptr, 4, false, ""},
    };
    for (const auto& c : cases) {
        char out[8] = "junk";
        EXPECT_EQ(Platform::Posix::CopyText(out, c.size, c.text, c.text ? strlen(c.text) : 0),
                  c.copied)
            << (c.text ? c.text : "(null)") << " " << c.size;
        EXPECT_STREQ(out, c.result);
    }
    EXPECT_FALSE(Platform::Posix::CopyText(nullptr, 4, std::string("a")));
}

} // namespace
