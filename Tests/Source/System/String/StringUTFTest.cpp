// UTF-8 and UTF-16: round trips, status codes and out-values of the conversions, the size queries,
// single code points, and reads that must stop at a terminator.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "System/String/String.h"

namespace {

namespace S = Kestrave::String;

using Units = std::vector<uint16_t>;

// A heap copy of exactly these bytes, so that the sanitizer sees any read past them.
std::unique_ptr<char[]> ExactCopy(const char* bytes, size_t size)
{
    // No terminator is added, so a caller that needs one must count it in size.
    std::unique_ptr<char[]> copy(new char[size]);
    memcpy(copy.get(), bytes, size);
    return copy;
}

// Both fields spell the same text, and the test converts it in each direction. Unpaired surrogates
// are included: each becomes a three-byte sequence and comes back as the same unit, so even
// ill-formed UTF-16 survives the trip.
struct RoundTrip
{
    const char* name;
    Units units; // without the 0 unit
    std::string utf8;
};

TEST(String, UTFRoundTrips)
{
    const RoundTrip cases[] = {
        {"empty", {}, ""},
        {"ascii", {'a', 'b', 'c'}, "abc"},
        {"two-byte", {0x00E9, 0x07FF}, "\xC3\xA9\xDF\xBF"},
        {"three-byte", {0x0800, 0x20AC, 0xFFFF}, "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
        {"surrogate pairs",
         {0xD800, 0xDC00, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF},
         "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"lone low surrogate", {'x', 0xDC00, 'y'}, "x\xED\xB0\x80y"},
        {"lone high surrogate",
         {0xD800, 'a'},
         "\xED\xA0\x80"
         "a"},
        {"high surrogate before the end", {'a', 0xDBFF}, "a\xED\xAF\xBF"},
        {"reversed pair", {0xDC00, 0xD800, 'z'}, "\xED\xB0\x80\xED\xA0\x80z"},
        {"mixed",
         {'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, '!'},
         "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!"},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        Units wide = c.units;
        wide.push_back(0);
        // Sizes include the terminator. The two-byte row has four bytes of text and therefore
        // needs 5.
        const int32_t utf8Size = int32_t(c.utf8.size() + 1);

        // The value -7 is no possible count, so an out-value that the call forgets to set fails
        // the check.
        int32_t unitsRead = -7;
        // A length of -1 means that the text runs up to its 0 unit, which is counted among the
        // units read.
        EXPECT_EQ(S::UTF16ToUTF8Size(wide.data(), -1, &unitsRead), utf8Size);
        EXPECT_EQ(unitsRead, int32_t(wide.size()));

        char utf8[64];
        int32_t written = -7;
        unitsRead = -7;
        EXPECT_EQ(S::ConvertUTF16ToUTF8(utf8, sizeof(utf8), wide.data(), -1, &written, &unitsRead),
                  0);
        EXPECT_EQ(written, utf8Size);
        EXPECT_EQ(unitsRead, int32_t(wide.size()));
        EXPECT_EQ(std::string(utf8), c.utf8);
        // The exact size is enough, and so is a range that ends on the 0 unit.
        EXPECT_EQ(S::ConvertUTF16ToUTF8(utf8, utf8Size, wide.data(), int32_t(wide.size()), nullptr,
                                        nullptr),
                  0);
        EXPECT_EQ(S::ConvertUTF16ToUTF8(utf8, utf8Size, wide.data()), 0);
        EXPECT_EQ(std::string(utf8), c.utf8);

        int32_t bytesRead = -7;
        EXPECT_EQ(S::UTF8ToUTF16Size(c.utf8.c_str(), -1, &bytesRead), int32_t(wide.size()));
        EXPECT_EQ(bytesRead, utf8Size);

        uint16_t back[32];
        int32_t unitsWritten = -7;
        bytesRead = -7;
        // The capacity is exactly the number of units needed, so success also shows that no spare
        // room is demanded.
        EXPECT_EQ(S::ConvertUTF8ToUTF16(back, uint32_t(wide.size()), c.utf8.c_str(), -1,
                                        &unitsWritten, &bytesRead),
                  0);
        EXPECT_EQ(unitsWritten, int32_t(wide.size()));
        EXPECT_EQ(bytesRead, utf8Size);
        // The comparison includes the closing 0 unit, because wide already carries it.
        EXPECT_EQ(Units(back, back + wide.size()), wide);
    }
}

// Status 0 means that the text was converted with its terminator. A positive status is the number
// of bytes needed by the item that did not fit: 1 for the terminator, 2 or 3 for a single unit, 4
// for a pair. Status -1 means that the range ended before a 0 unit.
struct ToUTF8Case
{
    const char* name;
    Units src;
    int32_t srcUnits;
    int32_t dstSize;
    int status;
    // The terminator is counted only when the conversion completes. "ab" that fits reports 3, but
    // a range that ends after "ab" reports 2, although a terminator still follows the text.
    int32_t bytesWritten;
    // A high surrogate at the end of a range is left unread, because its partner may follow: the
    // row with 2 units reads 1. Directly before the 0 unit it is known to be alone and is
    // converted, as the round trips show.
    int32_t unitsRead;
    std::string output; // the terminated text left in dst, when dstSize leaves room for one
};

TEST(String, UTF16ToUTF8Statuses)
{
    const ToUTF8Case cases[] = {
        {"fits", {'a', 'b', 0}, -1, 3, 0, 3, 3, "ab"},
        {"no byte left for the terminator", {'a', 'b', 0}, -1, 2, 1, 2, 2, ""},
        {"two-byte code point does not fit", {'a', 0x00E9, 0}, -1, 2, 2, 1, 1, "a"},
        {"three-byte code point does not fit", {'a', 0x20AC, 0}, -1, 3, 3, 1, 1, "a"},
        {"pair does not fit", {'a', 0xD83D, 0xDE00, 0}, -1, 4, 4, 1, 1, "a"},
        {"range ends before the 0 unit", {'a', 'b', 'c', 0}, 2, 8, -1, 2, 2, "ab"},
        {"range ends on a high surrogate", {'a', 0xD83D, 0xDE00, 0}, 2, 8, -1, 1, 1, "a"},
        {"range ends after the pair",
         {'a', 0xD83D, 0xDE00, 0},
         3,
         8,
         -1,
         5,
         3,
         "a\xF0\x9F\x98\x80"},
        {"zero-size destination", {'a', 0}, -1, 0, 1, 0, 0, ""},
        {"zero-size destination, empty text", {0}, -1, 0, 1, 0, 0, ""},
        {"empty range", {'a', 0}, 0, 8, -1, 0, 0, ""},
    };
    for (const ToUTF8Case& c : cases) {
        SCOPED_TRACE(c.name);
        char dst[16];
        memset(dst, '#', sizeof(dst));
        int32_t written = -7;
        int32_t read = -7;
        EXPECT_EQ(S::ConvertUTF16ToUTF8(dst, c.dstSize, c.src.data(), c.srcUnits, &written, &read),
                  c.status);
        EXPECT_EQ(written, c.bytesWritten);
        EXPECT_EQ(read, c.unitsRead);
        // When the written bytes reach dstSize there may be no terminator, and building a string
        // from dst could then run past the array.
        if (c.bytesWritten < c.dstSize) {
            EXPECT_EQ(std::string(dst), c.output);
        }
        for (size_t i = size_t(c.dstSize); i < sizeof(dst); ++i)
            ASSERT_EQ(dst[i], '#') << "written past dstSize at " << i;
    }
}

TEST(String, UTF16ToUTF8WithoutInput)
{
    char dst[4] = {'#', '#', '#', '#'};
    int32_t written = -7;
    // A null source converts like empty text, giving one terminator byte and status 0. The size
    // query below answers -1 for the same null.
    EXPECT_EQ(S::ConvertUTF16ToUTF8(dst, sizeof(dst), nullptr, -1, &written, nullptr), 0);
    EXPECT_EQ(written, 1);
    EXPECT_STREQ(dst, "");
    const uint16_t text[] = {'a', 0};
    // A null destination behaves like one of size 0, whatever size is passed: nothing is written
    // and the status is 1.
    EXPECT_EQ(S::ConvertUTF16ToUTF8(nullptr, 4, text, -1, &written, nullptr), 1);
    EXPECT_EQ(written, 0);

    EXPECT_EQ(S::UTF16ToUTF8Size(nullptr, -1, nullptr), -1);
    EXPECT_EQ(S::UTF16ToUTF8Size(text, 0, nullptr), -1);
    // One unit covers just the 'a', so the range is still open. Two units include the 0 unit and
    // give 2 bytes.
    EXPECT_EQ(S::UTF16ToUTF8Size(text, 1, nullptr), -1);
    EXPECT_EQ(S::UTF16ToUTF8Size(text, 2, nullptr), 2);
    const uint16_t cutPair[] = {0xD83D, 0xDE00, 0};
    int32_t read = -7;
    // The range splits the pair, so its first half is not counted as read. With all three units
    // the result is 4 bytes plus the terminator.
    EXPECT_EQ(S::UTF16ToUTF8Size(cutPair, 1, &read), -1);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(S::UTF16ToUTF8Size(cutPair, 3, &read), 5);
    EXPECT_EQ(read, 3);
}

// Status 0 means complete and 1 means that the destination is full, even if a pair lacked just one
// unit. From -2 to -4 the status is the negated length announced by the lead byte of a cut
// sequence, and -1 is a range that ended between characters without a terminator.
struct ToUTF16Case
{
    const char* name;
    std::string src; // its bytes, a terminator is added behind them
    int32_t srcBytes;
    // Capacity is counted in 16-bit units, not bytes. A four-byte sequence takes two of them, and
    // with one left neither half of the pair is written.
    uint32_t dstUnits;
    int status;
    int32_t unitsWritten;
    // Reading stops at the start of the sequence that could not be converted. Three bytes of
    // "a\xE2\x82\xAC" report 1, not 3.
    int32_t bytesRead;
    // Continuation bytes are masked without a check: "\xC3\x41" gives (0x03 << 6) | 0x01, which is
    // 0xC1. Values above 0x10FFFF have no UTF-16 form and become the single unit 0xFFFD.
    Units output; // units written
};

TEST(String, UTF8ToUTF16Statuses)
{
    const ToUTF16Case cases[] = {
        {"fits", "ab", -1, 3, 0, 3, 3, {'a', 'b', 0}},
        {"full at the terminator", "abc", -1, 3, 1, 3, 3, {'a', 'b', 'c'}},
        {"full before a unit", "abc", -1, 2, 1, 2, 2, {'a', 'b'}},
        {"one unit left for a pair", "a\xF0\x9F\x98\x80", -1, 2, 1, 1, 1, {'a'}},
        {"pair fits", "a\xF0\x9F\x98\x80", -1, 4, 0, 4, 6, {'a', 0xD83D, 0xDE00, 0}},
        {"range cuts a three-byte sequence", "a\xE2\x82\xAC", 3, 8, -3, 1, 1, {'a'}},
        {"range cuts a four-byte sequence", "\xF0\x9F\x98\x80", 3, 8, -4, 0, 0, {}},
        {"terminator cuts a two-byte sequence", "a\xC3", -1, 8, -2, 1, 1, {'a'}},
        {"terminator cuts a four-byte sequence", "\xF0\x9F", -1, 8, -4, 0, 0, {}},
        {"range ends before the terminator", "abc", 2, 8, -1, 2, 2, {'a', 'b'}},
        {"stray continuation bytes pass", "\x80\xBF", -1, 8, 0, 3, 3, {0x80, 0xBF, 0}},
        {"continuation not checked", "\xC3\x41", -1, 8, 0, 2, 3, {0xC1, 0}},
        {"five-byte value", "\xF8\x88\x80\x80\x80", -1, 8, 0, 2, 6, {0xFFFD, 0}},
        {"six-byte value", "\xFC\x84\x80\x80\x80\x80", -1, 8, 0, 2, 7, {0xFFFD, 0}},
        {"above the last code point", "\xF4\x90\x80\x80", -1, 8, 0, 2, 5, {0xFFFD, 0}},
        {"zero-size destination", "a", -1, 0, 1, 0, 0, {}},
    };
    for (const ToUTF16Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto src = ExactCopy(c.src.c_str(), c.src.size() + 1);
        uint16_t dst[16];
        // The filler is not 0, so a terminator that the conversion writes can be told from an
        // untouched unit.
        for (uint16_t& unit : dst)
            unit = 0x2323;
        int32_t written = -7;
        int32_t read = -7;
        EXPECT_EQ(S::ConvertUTF8ToUTF16(dst, c.dstUnits, src.get(), c.srcBytes, &written, &read),
                  c.status);
        EXPECT_EQ(written, c.unitsWritten);
        EXPECT_EQ(read, c.bytesRead);
        EXPECT_EQ(Units(dst, dst + written), c.output);
        // A conversion that stops early with room left terminates behind the units written.
        if (c.status != 0 && uint32_t(written) < c.dstUnits) {
            EXPECT_EQ(dst[written], 0);
        }
        for (size_t i = c.dstUnits; i < 16; ++i)
            ASSERT_EQ(dst[i], 0x2323) << "written past dstUnits at " << i;

        // The size query agrees on cut sequences and open ranges.
        int32_t size = S::UTF8ToUTF16Size(src.get(), c.srcBytes, nullptr);
        // Negative statuses depend on the source alone, so the query must return the same ones. A
        // full destination means nothing to it, and those rows must yield a positive size.
        if (c.status < 0) {
            EXPECT_EQ(size, c.status);
        } else {
            EXPECT_GT(size, 0);
        }
    }
}

TEST(String, UTF8ToUTF16WithoutInput)
{
    uint16_t dst[2] = {0x2323, 0x2323};
    int32_t written = -7;
    EXPECT_EQ(S::ConvertUTF8ToUTF16(dst, 2, nullptr, -1, &written, nullptr), 0);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(S::ConvertUTF8ToUTF16(nullptr, 2, "a", -1, &written, nullptr), 1);
    EXPECT_EQ(written, 0);
    // Here null counts as empty text and needs one unit for the terminator, unlike
    // UTF16ToUTF8Size, which returns -1 for null.
    EXPECT_EQ(S::UTF8ToUTF16Size(nullptr, -1, nullptr), 1);
    EXPECT_EQ(S::UTF8ToUTF16Size("abc", 0, nullptr), -1);
    EXPECT_EQ(S::UTF8ToUTF16Size("\xF0\x9F\x98\x80", -1, nullptr), 3);
}

// The values sit on both sides of the points where a sequence grows, such as 0x7F and 0x80. Beyond
// 0x10FFFF the five- and six-byte forms are kept here, while the conversion to UTF-16 replaces
// such values.
struct CodePointCase
{
    uint32_t codePoint;
    std::string bytes;
};

TEST(String, EncodeAndDecodeCodePoints)
{
    const CodePointCase cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD800, "\xED\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x200000, "\xF8\x88\x80\x80\x80"},
        {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
        {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
        {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
    };
    for (const CodePointCase& c : cases) {
        SCOPED_TRACE(c.codePoint);
        // The longest sequence is six bytes and the encoder adds a terminator, so a buffer needs
        // room for at least 7.
        char buffer[8];
        memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(S::EncodeUTF8(buffer, c.codePoint), c.bytes.size());
        EXPECT_EQ(std::string(buffer), c.bytes);
        EXPECT_EQ(buffer[c.bytes.size()], '\0');
        const char* cursor = buffer;
        EXPECT_EQ(S::DecodeUTF8(&cursor), c.codePoint);
        EXPECT_EQ(cursor, buffer + c.bytes.size());
        // At the terminator the decoder returns 0 and does not advance, so a loop that keeps
        // calling it cannot leave the string.
        EXPECT_EQ(S::DecodeUTF8(&cursor), 0u);
        EXPECT_EQ(cursor, buffer + c.bytes.size());
    }
    // Values that no sequence can hold become U+FFFD.
    char buffer[8];
    // A six-byte sequence carries 31 bits, so 0x7FFFFFFF is the last value that fits and this one
    // is replaced.
    EXPECT_EQ(S::EncodeUTF8(buffer, 0x80000000u), 3u);
    EXPECT_EQ(std::string(buffer), "\xEF\xBF\xBD");
    EXPECT_EQ(S::EncodeUTF8(buffer, 0xFFFFFFFFu), 3u);
    EXPECT_EQ(S::EncodeUTF8(nullptr, 0x41), 0u);
    // For code point 0 the 0 byte is the encoded character itself, so the length is 1.
    EXPECT_EQ(S::EncodeUTF8(buffer, 0), 1u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(String, DecodeUTF8MalformedInput)
{
    const char* cursor = "\xC3\x41z";
    // A bad continuation byte gives U+FFFD and is consumed with its lead byte, so the 'A' is lost.
    // ConvertUTF8ToUTF16 turns the same two bytes into 0xC1.
    EXPECT_EQ(S::DecodeUTF8(&cursor), 0xFFFDu);
    EXPECT_EQ(*cursor, 'z');
    // A stray continuation byte passes as a single unit.
    cursor = "\x80z";
    EXPECT_EQ(S::DecodeUTF8(&cursor), 0x80u);
    EXPECT_EQ(*cursor, 'z');
    // A sequence cut by the terminator stops on the terminator.
    auto cut = ExactCopy("a\xE2\x82", 4);
    cursor = cut.get();
    EXPECT_EQ(S::DecodeUTF8(&cursor), uint32_t('a'));
    EXPECT_EQ(S::DecodeUTF8(&cursor), 0xFFFDu);
    EXPECT_EQ(cursor, cut.get() + 3);
    EXPECT_EQ(S::DecodeUTF8(&cursor), 0u);
    auto six = ExactCopy("\xFC", 2);
    cursor = six.get();
    // The lead byte announces six bytes but the terminator follows at once. The cursor must
    // advance by one and stop there, since the copy ends with that terminator.
    EXPECT_EQ(S::DecodeUTF8(&cursor), 0xFFFDu);
    EXPECT_EQ(cursor, six.get() + 1);
    EXPECT_EQ(S::DecodeUTF8(nullptr), 0u);
    const char* none = nullptr;
    EXPECT_EQ(S::DecodeUTF8(&none), 0u);
}

TEST(String, UTF8CharSizeByLeadByte)
{
    // Zero stands for the terminator, for continuation bytes and for lead bytes from 0xF8 up,
    // although DecodeUTF8 accepts five- and six-byte forms. Code that steps by this size must
    // handle 0 or it will not move on.
    const std::pair<const char*, uint32_t> cases[] = {
        {"", 0},     {"a", 1},    {"\x7F", 1}, {"\x80", 0}, {"\xBF", 0}, {"\xC3", 2}, {"\xDF", 2},
        {"\xE2", 3}, {"\xEF", 3}, {"\xF0", 4}, {"\xF7", 4}, {"\xF8", 0}, {"\xFC", 0}, {"\xFF", 0},
    };
    for (const auto& [bytes, size] : cases) {
        // Going through unsigned char shows high bytes as 128 to 255 instead of negative numbers
        // where char is signed.
        SCOPED_TRACE(int(static_cast<unsigned char>(bytes[0])));
        EXPECT_EQ(S::UTF8CharSize(bytes), size);
    }
    EXPECT_EQ(S::UTF8CharSize(nullptr), 0u);
}

struct CountCase
{
    std::string text;
    // A limit between characters is valid, but one inside a character is not. The six-byte text of
    // 1 + 2 + 3 bytes gives 3 characters at 6, and false with 2 at 5.
    size_t maxBytes;
    // Counting is stricter than conversion: stray continuation bytes, bad continuations and
    // five-byte forms all make the text invalid.
    bool valid;
    // For invalid text this is the number of whole characters before the faulty one.
    size_t count;
};

TEST(String, CountUTF8CharsTable)
{
    const CountCase cases[] = {
        {"", 100, true, 0},
        {"abc", 100, true, 3},
        {"abc", 2, true, 2},
        {"abc", 0, true, 0},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 100, true, 4},
        {"a\xC3\xA9\xE2\x82\xAC", 5, false, 2},
        {"a\xC3\xA9\xE2\x82\xAC", 6, true, 3},
        {"a\x80", 100, false, 1},
        {"a\xF8\x88\x80\x80\x80", 100, false, 1},
        {"ab\xC3\x41", 100, false, 2},
        {"ab\xE2\x82", 100, false, 2},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.maxBytes));
        auto text = ExactCopy(c.text.c_str(), c.text.size() + 1);
        size_t count = 99;
        EXPECT_EQ(S::CountUTF8Chars(text.get(), c.maxBytes, &count), c.valid);
        EXPECT_EQ(count, c.count);
    }
    size_t count = 99;
    // Null is valid text with no characters, and the count must still be set to 0.
    EXPECT_TRUE(S::CountUTF8Chars(nullptr, 10, &count));
    EXPECT_EQ(count, 0u);
}

struct TruncateCase
{
    const char* src;
    // The size is in bytes with the terminator, while maxChars counts characters including the
    // three dots. Both limits apply at once.
    size_t dstSize;
    // Text within this limit is copied whole. Otherwise three places go to the dots and the rest
    // is split, with the odd one going to the end: 8 leaves 5, so 2 characters stay in front and 3
    // behind, "ab...hij".
    size_t maxChars;
    const char* expected; // null: the call refuses
};

TEST(String, TruncateMiddleUTF8Table)
{
    // Ten characters of two bytes each. With dstSize 8 and 7 characters, the front takes 4 bytes,
    // the dots 3 and the terminator 1, so the tail is dropped. One more byte changes nothing,
    // since half a character is not written.
    const char* e10 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                      "\xC3\xA9";
    const TruncateCase cases[] = {
        {"abcdefghij", 32, 7, "ab...ij"},
        {"abcdefghij", 32, 8, "ab...hij"},
        {"abcdefghij", 32, 9, "abc...hij"},
        {"abcdefghij", 32, 10, "abcdefghij"},
        {"abcdefghij", 32, 30, "abcdefghij"},
        {"abcdefghij", 32, 3, "..."},
        {"abcdefghij", 32, 4, "...j"},
        {"abcdefghij", 32, 2, nullptr},
        {"abcdefghij", 6, 7, nullptr},
        {"abcdefghij", 0, 0, nullptr},
        {"abc", 4, 3, "abc"},
        {e10, 32, 7, "\xC3\xA9\xC3\xA9...\xC3\xA9\xC3\xA9"},
        // Multi-byte characters that do not fit within dstSize are left out whole.
        {e10, 8, 7, "\xC3\xA9\xC3\xA9..."},
        {e10, 9, 7, "\xC3\xA9\xC3\xA9..."},
        {e10, 10, 10, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"ab\xF0\x9F\x98\x80"
         "cdefgh\xF0\x9F\x98\x80",
         32, 7, "ab...h\xF0\x9F\x98\x80"},
    };
    for (const TruncateCase& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.dstSize) + " chars " +
                     std::to_string(c.maxChars));
        char dst[48];
        memset(dst, '#', sizeof(dst));
        char* result = S::TruncateMiddleUTF8(c.src, dst, c.dstSize, c.maxChars);
        if (!c.expected) {
            EXPECT_EQ(result, nullptr);
            continue;
        }
        EXPECT_EQ(result, dst);
        EXPECT_STREQ(dst, c.expected);
        for (size_t i = c.dstSize; i < sizeof(dst); ++i)
            ASSERT_EQ(dst[i], '#') << "written past dstSize at " << i;
    }
    char dst[16];
    EXPECT_EQ(S::TruncateMiddleUTF8(nullptr, dst, sizeof(dst), 5), nullptr);
    EXPECT_EQ(S::TruncateMiddleUTF8("abc", nullptr, 16, 5), nullptr);
}

TEST(String, TruncateMiddleUTF8NeverReadsPastTheTerminator)
{
    // Malformed text: a lead byte cut by the terminator, and a lone continuation byte.
    auto cut = ExactCopy("abcdefgh\xE2", 10);
    char dst[16];
    // The cut lead byte counts as one character, which makes nine in all. Seven places leave two
    // in front and two behind, and the copy of that last byte must not reach for the missing ones.
    EXPECT_EQ(S::TruncateMiddleUTF8(cut.get(), dst, sizeof(dst), 7), dst);
    EXPECT_STREQ(dst, "ab...h\xE2");
    auto stray = ExactCopy("\x80\x81", 3);
    // Each lone continuation byte passes as a character of its own, so the text is within the
    // limit and is copied unchanged.
    EXPECT_EQ(S::TruncateMiddleUTF8(stray.get(), dst, sizeof(dst), 5), dst);
    EXPECT_STREQ(dst, "\x80\x81");
}

} // namespace
