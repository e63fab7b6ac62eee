// XML text of arbitrary bytes: markup characters as entities (or kept, for markup), characters not
// allowed in XML and bytes that are not UTF-8 as U+FFFD, everything else as it stands.
#include <gtest/gtest.h>

#include <string>

#include "XmlText.h"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(XmlText, EscapesMarkupAndReplacesWhatXmlCannotHold)
{
    struct Case
    {
        std::string in;
        std::string text;  // AppendXmlText
        std::string chars; // AppendXmlChars
    };
    const Case cases[] = {
        {"", "", ""},
        {"plain path/file 1.log", "plain path/file 1.log", "plain path/file 1.log"},
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;", "a<b>&\"c'"},
        {"tab\tline\ncr\r del\x7f", "tab\tline\ncr\r del\x7f", "tab\tline\ncr\r del\x7f"},
        {std::string("nul\0x\x01y", 7), "nul" + kReplacement + "x" + kReplacement + "y",
         "nul" + kReplacement + "x" + kReplacement + "y"},
        {"\xc3\xa4<\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa4&lt;\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa4<\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"bad\xff\xc3(end\xe2\x82",
         "bad" + kReplacement + kReplacement + "(end" + kReplacement + kReplacement,
         "bad" + kReplacement + kReplacement + "(end" + kReplacement + kReplacement},
        {"\xef\xbf\xbe\xed\xa0\x80x",
         kReplacement + kReplacement + kReplacement + kReplacement + "x",
         kReplacement + kReplacement + kReplacement + kReplacement + "x"},
    };
    for (const Case& c : cases) {
        std::string text = "=";
        Vellicor::AppendXmlText(text, c.in.data(), c.in.size());
        EXPECT_EQ("=" + c.text, text) << c.in;
        std::string chars;
        Vellicor::AppendXmlChars(chars, c.in.data(), c.in.size());
        EXPECT_EQ(c.chars, chars) << c.in;
    }
}

} // namespace
