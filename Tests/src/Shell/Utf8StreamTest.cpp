// Text decoding of the window's streams: carry-over of characters cut between chunks and U+FFFD
// for everything that is not UTF-8.
#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Shell/Utf8Stream.h"

namespace {

using Vellicor::Shell::Utf8Stream;

const std::string R = Vellicor::Shell::kReplacement;

std::string DecodeChunks(const std::vector<std::string>& chunks, bool finish = true)
{
    Utf8Stream stream;
    std::string out;
    for (const std::string& chunk : chunks)
        stream.Decode(chunk.data(), chunk.size(), &out);
    if (finish)
        stream.Finish(&out);
    return out;
}

// One, two, three and four-byte characters, the first and last of each length.
const std::string kMixed =
    "a\x7F \xC2\x80\xC3\xA9\xDF\xBF \xE0\xA0\x80\xE2\x82\xAC\xED\x9F\xBF"
    "\xEE\x80\x80\xEF\xBF\xBF \xF0\x90\x80\x80\xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF"
    " end\n";

TEST(Utf8Stream, WellFormedTextPassesWholeAtEverySplit)
{
    EXPECT_EQ(DecodeChunks({kMixed}), kMixed);
    // Every place a read may end, including inside each multi-byte character.
    for (size_t split = 0; split <= kMixed.size(); ++split) {
        SCOPED_TRACE(split);
        EXPECT_EQ(DecodeChunks({kMixed.substr(0, split), kMixed.substr(split)}), kMixed);
    }
    // One byte per read.
    std::vector<std::string> bytes;
    for (char c : kMixed)
        bytes.emplace_back(1, c);
    EXPECT_EQ(DecodeChunks(bytes), kMixed);
}

TEST(Utf8Stream, CutCharacterIsKeptUntilTheNextChunk)
{
    Utf8Stream stream;
    std::string out;
    stream.Decode("x\xF0\x9D", 3, &out);
    EXPECT_EQ(out, "x");
    EXPECT_EQ(stream.Pending(), 2u);
    stream.Decode("\x84", 1, &out);
    EXPECT_EQ(out, "x");
    EXPECT_EQ(stream.Pending(), 3u);
    stream.Decode("\x9E!", 2, &out);
    EXPECT_EQ(out, "x\xF0\x9D\x84\x9E!");
    EXPECT_EQ(stream.Pending(), 0u);
    // An empty read changes nothing.
    stream.Decode("", 0, &out);
    EXPECT_EQ(out, "x\xF0\x9D\x84\x9E!");
}

TEST(Utf8Stream, IllFormedBytesBecomeReplacementCharacters)
{
    struct Case
    {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"lone continuation", "a\x80z", "a" + R + "z"},
        {"bytes that start nothing", "\xC0\xC1\xF5\xFF", R + R + R + R},
        {"overlong slash", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"character broken by ASCII",
         "\xE2\x82"
         "A",
         R + "A"},
        {"character broken by a new lead", "\xE2\xC3\xA9", R + "\xC3\xA9"},
        {"NUL", std::string("a\0b", 3), "a" + R + "b"},
        // The maximal-subpart example of the Unicode standard.
        {"maximal subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeChunks({c.input}), c.expected);
        // The same, cut before the last byte.
        EXPECT_EQ(DecodeChunks(
                      {c.input.substr(0, c.input.size() - 1), c.input.substr(c.input.size() - 1)}),
                  c.expected);
    }
}

TEST(Utf8Stream, CutCharacterThatNeverCompletesIsReplacedOnce)
{
    // Broken by the next chunk.
    EXPECT_EQ(DecodeChunks({"ok\xE2\x82", "x"}), "ok" + R + "x");
    // Still open when the stream ends.
    EXPECT_EQ(DecodeChunks({"ok\xF0\x9D\x84"}), "ok" + R);
    EXPECT_EQ(DecodeChunks({"ok\xF0\x9D\x84"}, false), "ok");
}

TEST(Utf8Stream, ArbitraryBytesAlwaysGiveTextTheViewAccepts)
{
    std::mt19937 random(12);
    for (int round = 0; round < 200; ++round) {
        std::string data(1 + random() % 300, '\0');
        for (char& c : data)
            c = static_cast<char>(random() % 4 == 0 ? 0x80 | (random() % 64) : random() % 256);
        Utf8Stream stream;
        std::string out;
        for (size_t at = 0; at < data.size();) {
            const size_t size = std::min<size_t>(1 + random() % 7, data.size() - at);
            stream.Decode(data.data() + at, size, &out);
            at += size;
            // What has been given out so far is valid by itself.
            ASSERT_TRUE(g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr));
        }
        stream.Finish(&out);
        ASSERT_TRUE(g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr));
        // Split or whole, the text is the same.
        EXPECT_EQ(out, DecodeChunks({data}));
    }
}

} // namespace
