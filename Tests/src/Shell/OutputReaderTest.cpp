// The output pipe's reader thread: what arrives is taken without the taker's help, kept whole
// lines at a time up to its bound, and handed over in pieces that end at whole characters.
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "Shell/OutputReader.h"

namespace {

using Vellicor::Shell::OutputReader;

// A pipe whose reading end is non-blocking, as the shell's is.
struct Pipe
{
    int ends[2] = {-1, -1};
    Pipe()
    {
        if (pipe2(ends, O_CLOEXEC) == 0)
            fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    }
    ~Pipe()
    {
        for (int end : ends)
            if (end >= 0)
                close(end);
    }
    void CloseWriter()
    {
        close(ends[1]);
        ends[1] = -1;
    }
};

std::string TakeAll(OutputReader* reader, size_t most, std::vector<std::string>* pieces = nullptr)
{
    std::string all;
    for (bool more = true; more;) {
        const std::string piece = reader->Take(most, &more);
        if (pieces)
            pieces->push_back(piece);
        all += piece;
    }
    return all;
}

TEST(OutputReader, AWriterFarAheadOfTheTakerNeverWaitsAndTheNewestWholeLinesAreKept)
{
    Pipe pipe;
    ASSERT_GE(pipe.ends[0], 0);
    std::atomic<int> arrivals{0};
    OutputReader reader;
    ASSERT_TRUE(reader.Start(pipe.ends[0], [&] { ++arrivals; }));
    // Three times the bound, written with nobody taking: a writer that waited for the taker
    // would block here for ever.
    std::string line(99, 'x');
    line += '\n';
    const size_t lines = 3 * OutputReader::kMaxHeld / line.size();
    std::string last;
    for (size_t i = 0; i < lines; ++i) {
        std::string text = std::to_string(i) + ":" + line;
        ASSERT_EQ(write(pipe.ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        last = text;
    }
    pipe.CloseWriter();
    reader.Stop();
    const std::string held = TakeAll(&reader, 1 << 30);
    EXPECT_EQ(arrivals.load(), 1); // nobody took anything in between
    EXPECT_LE(held.size(), OutputReader::kMaxHeld);
    EXPECT_GE(held.size(), OutputReader::kMaxHeld / 2);
    // From the start of a line to the last one written.
    ASSERT_FALSE(held.empty());
    EXPECT_NE(held.find(':'), std::string::npos);
    EXPECT_EQ(held.substr(0, held.find(':')).find_first_not_of("0123456789"), std::string::npos)
        << held.substr(0, 120);
    EXPECT_EQ(held.substr(held.size() - last.size()), last);
}

TEST(OutputReader, PiecesEndAtLineEndsOrWholeCharactersAndBadBytesAreReplaced)
{
    Pipe pipe;
    OutputReader reader;
    ASSERT_TRUE(reader.Start(pipe.ends[0], nullptr));
    // A line of euro signs (three bytes each) longer than a piece, a short line, a bad byte,
    // and a character cut off at the end of the stream.
    std::string euros;
    for (int i = 0; i < 50; ++i)
        euros += "\xE2\x82\xAC";
    const std::string text = euros + "\nshort\n\xFF tail \xE2\x82";
    ASSERT_EQ(write(pipe.ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    pipe.CloseWriter();
    // What has arrived by then is still taken.
    reader.Stop();
    std::vector<std::string> pieces;
    const std::string all = TakeAll(&reader, 32, &pieces);
    const std::string replacement = Vellicor::Shell::kReplacement;
    EXPECT_EQ(all, euros + "\nshort\n" + replacement + " tail " + replacement);
    for (const std::string& piece : pieces) {
        EXPECT_LE(piece.size(), 32u);
        // Never a cut character: each piece is valid UTF-8 by itself.
        EXPECT_TRUE(g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr))
            << piece;
    }
}

} // namespace
