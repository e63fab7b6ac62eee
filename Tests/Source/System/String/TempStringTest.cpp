// Temporary holders: inline storage up to 300 bytes or units, heap blocks beyond, reassignment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "System/String/String.h"

namespace {

namespace S = Kestrave::String;

TEST(String, TempStringInlineUpTo300Bytes)
{
    const std::string inlineText(299, 'i');
    const std::string heapText(300, 'h');

    S::TempString holder;
    EXPECT_EQ(holder.m_size, 1u);
    EXPECT_EQ(holder.m_data, holder.m_inline);
    EXPECT_STREQ(holder.m_data, "");

    holder.Assign(inlineText.c_str());
    EXPECT_EQ(holder.m_size, 300u);
    EXPECT_EQ(holder.m_data, holder.m_inline);
    EXPECT_EQ(std::string(holder.m_data), inlineText);

    holder.Assign(heapText.c_str());
    EXPECT_EQ(holder.m_size, 301u);
    EXPECT_NE(holder.m_data, holder.m_inline);
    EXPECT_EQ(std::string(holder.m_data), heapText);

    // Going back to a short string releases the block (the leak checker would see it otherwise).
    holder.Assign(nullptr);
    EXPECT_EQ(holder.m_size, 1u);
    EXPECT_EQ(holder.m_data, holder.m_inline);
    EXPECT_STREQ(holder.m_data, "");

    holder.Assign(heapText.c_str());
    holder.Assign((heapText + heapText).c_str());
    EXPECT_EQ(holder.m_size, 601u);
    EXPECT_EQ(std::string(holder.m_data), heapText + heapText);
}

TEST(String, TempStringConstructorAssigns)
{
    S::TempString shortOne("abc");
    EXPECT_EQ(shortOne.m_size, 4u);
    EXPECT_STREQ(shortOne.m_data, "abc");
    const std::string longText(5000, 'x');
    S::TempString longOne(longText.c_str());
    EXPECT_EQ(std::string(longOne.m_data), longText);
}

TEST(String, TempWideStringConvertsIntoInlineOrHeap)
{
    S::TempWideString holder("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(holder.m_count, 11u);
    EXPECT_EQ(holder.m_data, holder.m_inline);
    const std::vector<uint16_t> expected = {'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(std::vector<uint16_t>(holder.m_data, holder.m_data + expected.size()), expected);

    // 299 bytes stay inline, 300 take a block of m_count units.
    const std::string inlineText(299, 'w');
    holder.Assign(inlineText.c_str());
    EXPECT_EQ(holder.m_count, 300u);
    EXPECT_EQ(holder.m_data, holder.m_inline);
    EXPECT_EQ(S::WideLength(holder.m_data), 299u);

    std::string heapText;
    for (int i = 0; i < 100; ++i)
        heapText += "\xE2\x82\xAC"; // 300 bytes, 100 units
    holder.Assign(heapText.c_str());
    EXPECT_EQ(holder.m_count, 301u);
    EXPECT_NE(holder.m_data, holder.m_inline);
    ASSERT_EQ(S::WideLength(holder.m_data), 100u);
    for (size_t i = 0; i < 100; ++i)
        EXPECT_EQ(holder.m_data[i], 0x20AC);

    holder.Assign(nullptr);
    EXPECT_EQ(holder.m_count, 1u);
    EXPECT_EQ(holder.m_data, holder.m_inline);
    EXPECT_EQ(holder.m_data[0], 0);
}

TEST(String, TempWideStringTerminatesACutSequence)
{
    // The trailing lead byte announces more bytes than the text has: the holder stays terminated.
    S::TempWideString holder;
    holder.Assign("ab\xE2\x82");
    EXPECT_EQ(S::WideLength(holder.m_data), 2u);
    EXPECT_EQ(holder.m_data[0], 'a');
    EXPECT_EQ(holder.m_data[1], 'b');
}

} // namespace
