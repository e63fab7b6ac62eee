// Tests of the property-list layer: parsing XML and binary lists, serialising and atomic writes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Platform/PropertyList/PropertyList.h"
#include "Support/TempFolder.h"

namespace PL = Platform::PropertyList;

namespace {

// The number of entries of a folder, "." and ".." and hidden ones aside.
int CountEntries(const std::string& folder)
{
    int n = 0;
    DIR* dir = opendir(folder.c_str());
    while (struct dirent* e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

PL::Value SampleTree()
{
    PL::Value root = PL::Value::MakeDictionary();
    root.Set("zeta", PL::Value::MakeString("last key first"));
    root.Set("flag", PL::Value::MakeBoolean(true));
    root.Set("count", PL::Value::MakeInteger(1234567890123LL));
    root.Set("ratio", PL::Value::MakeReal(0.25));
    root.Set("when", PL::Value::MakeDate(86400.0));
    root.Set("blob", PL::Value::MakeData("\x00\x01\xFF", 3));
    PL::Value& list = root.Set("list", PL::Value::MakeArray());
    list.Append(PL::Value::MakeString("a"));
    list.Append(PL::Value::MakeDictionary()).Set("inner", PL::Value::MakeInteger(7));
    return root;
}

void ExpectSampleTree(const PL::Value& v)
{
    ASSERT_TRUE(v.Is(PL::Type::Dictionary));
    ASSERT_EQ(v.Count(), 7u);
    // Keys keep their file order.
    EXPECT_EQ(v.Entries()[0].key, "zeta");
    EXPECT_EQ(v.Entries()[6].key, "list");
    EXPECT_STREQ(v.FindString("zeta"), "last key first");
    EXPECT_TRUE(v.Find("flag")->GetBoolean());
    EXPECT_EQ(v.Find("count")->GetInteger(), 1234567890123LL);
    EXPECT_DOUBLE_EQ(v.Find("ratio")->GetReal(), 0.25);
    EXPECT_TRUE(v.Find("when")->Is(PL::Type::Date));
    EXPECT_DOUBLE_EQ(v.Find("when")->GetReal(), 86400.0);
    EXPECT_EQ(v.Find("blob")->GetText(), std::string("\x00\x01\xFF", 3));
    const PL::Value* list = v.Find("list");
    ASSERT_TRUE(list && list->Is(PL::Type::Array));
    ASSERT_EQ(list->Count(), 2u);
    EXPECT_EQ(list->At(0).GetText(), "a");
    EXPECT_EQ(list->At(1).Find("inner")->GetInteger(), 7);
    EXPECT_EQ(v.FindString("count"), nullptr);
    EXPECT_EQ(v.Find("missing"), nullptr);
}

} // namespace

TEST(PropertyList, XmlAndBinaryRoundTripKeepEveryTypeAndKeyOrder)
{
    for (PL::Format format : {PL::Format::Xml, PL::Format::Binary}) {
        std::string bytes;
        ASSERT_TRUE(PL::Serialize(SampleTree(), format, &bytes));
        if (format == PL::Format::Xml)
            EXPECT_NE(bytes.find("<plist"), std::string::npos);
        else
            EXPECT_EQ(bytes.compare(0, 6, "bplist"), 0);
        PL::Value parsed;
        ASSERT_TRUE(PL::Parse(bytes.data(), bytes.size(), &parsed));
        ExpectSampleTree(parsed);
    }
}

TEST(PropertyList, ParsesHandWrittenXml)
{
    const char* xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<plist version=\"1.0\"><dict>"
                      "<key>CFBundleExecutable</key><string>Runner</string>"
                      "<key>Offset</key><integer>-5</integer>"
                      "<key>Off</key><false/>"
                      "</dict></plist>";
    PL::Value v;
    ASSERT_TRUE(PL::Parse(xml, strlen(xml), &v));
    EXPECT_STREQ(v.FindString("CFBundleExecutable"), "Runner");
    EXPECT_EQ(v.Find("Offset")->GetInteger(), -5);
    EXPECT_TRUE(v.Find("Off")->Is(PL::Type::Boolean));
    EXPECT_FALSE(v.Find("Off")->GetBoolean());
}

TEST(PropertyList, MalformedInputLeavesTheOutputAlone)
{
    PL::Value v = PL::Value::MakeString("kept");
    const char* cases[] = {"", "not a list", "<plist><dict><key>a</key>", "bplist00\x01\x02"};
    for (const char* text : cases)
        EXPECT_FALSE(PL::Parse(text, strlen(text), &v)) << text;
    EXPECT_FALSE(PL::Parse(nullptr, 10, &v));
    EXPECT_EQ(v.GetText(), "kept");
    std::string bytes;
    EXPECT_FALSE(PL::Serialize(PL::Value(), PL::Format::Xml, &bytes));
}

TEST(PropertyList, DictionaryEditing)
{
    PL::Value d = PL::Value::MakeDictionary();
    d.Set("a", PL::Value::MakeInteger(1));
    d.Set("b", PL::Value::MakeInteger(2));
    d.Set("a", PL::Value::MakeInteger(3));
    ASSERT_EQ(d.Count(), 2u);
    EXPECT_EQ(d.Entries()[0].key, "a");
    EXPECT_EQ(d.Find("a")->GetInteger(), 3);
    EXPECT_TRUE(d.Remove("a"));
    EXPECT_FALSE(d.Remove("a"));
    EXPECT_EQ(d.Count(), 1u);
    // Lookups on a non-dictionary find nothing.
    EXPECT_EQ(PL::Value::MakeArray().Find("a"), nullptr);
}

TEST(PropertyList, FilesAreWrittenAtomicallyAndReadBack)
{
    TestSupport::TempFolder dir;
    std::string path = dir.Root() + "/list.plist";
    for (PL::Format format : {PL::Format::Binary, PL::Format::Xml}) {
        ASSERT_TRUE(PL::WriteFile(path.c_str(), SampleTree(), format));
        PL::Value v;
        ASSERT_TRUE(PL::ReadFile(path.c_str(), &v));
        ExpectSampleTree(v);
        EXPECT_EQ(CountEntries(dir.Root()), 1); // no temporary file left beside it
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A folder in place of the file: the rename fails, nothing is left behind.
    std::string folder = dir.Root() + "/taken";
    mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/x") << "x";
    EXPECT_FALSE(PL::WriteFile(folder.c_str(), SampleTree(), PL::Format::Xml));
    EXPECT_EQ(CountEntries(dir.Root()), 2);
    EXPECT_FALSE(PL::WriteFile((dir.Root() + "/no/such/folder.plist").c_str(), SampleTree(),
                               PL::Format::Xml));

    PL::Value v;
    EXPECT_FALSE(PL::ReadFile((dir.Root() + "/missing.plist").c_str(), &v));
    EXPECT_FALSE(PL::ReadFile(dir.Root().c_str(), &v));
    std::string empty = dir.Root() + "/empty.plist";
    std::ofstream(empty).close();
    EXPECT_FALSE(PL::ReadFile(empty.c_str(), &v));
}
