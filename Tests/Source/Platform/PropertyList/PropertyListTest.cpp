// Tests of the property-list layer: parsing XML and binary lists, serialising and atomic writes,
// and the inputs it refuses (NUL bytes in keys, integers and dates it cannot hold).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/PropertyList/PropertyList.h"
#include "Support/ChildProcess.h"
#include "Support/NewestError.h"
#include "Support/NulKeyedLists.h"
#include "Support/TempFolder.h"
#include "System/Debug/ErrorStack.h"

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

// The text of the calling thread's newest error, "" when there is none.
std::string LastError()
{
    const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
    return top && top->text ? top->text : "";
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

// libplist fails an assertion when the text of a key with a NUL byte is read; such a list is
// malformed, in a nested dictionary too, and the file reads as unreadable.
TEST(PropertyList, KeyWithANulByteIsMalformed)
{
    const std::string binary = TestSupport::BinaryListWithNulKey();
    ASSERT_FALSE(binary.empty());
    // The same NUL-keyed dictionary one level down, inside an array.
    std::string nested;
    {
        PL::Value outer = PL::Value::MakeArray();
        outer.Append(PL::Value::MakeDictionary()).Set("K\xc3\xa9y", PL::Value::MakeBoolean(true));
        ASSERT_TRUE(PL::Serialize(outer, PL::Format::Binary, &nested));
        const size_t at = nested.find(std::string("\x00K\x00\xe9\x00y", 6));
        ASSERT_NE(at, std::string::npos);
        nested[at + 3] = '\0';
    }
    const struct
    {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"binary", binary, "malformed property list: a dictionary key holds a NUL byte"},
        {"binary, nested", nested, "malformed property list: a dictionary key holds a NUL byte"},
        {"XML", TestSupport::XmlListWithNulKey(),
         "malformed property list: a NUL byte in XML text"},
    };
    TestSupport::TempFolder dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PL::Value v = PL::Value::MakeString("kept");
        EXPECT_FALSE(PL::Parse(c.bytes.data(), c.bytes.size(), &v));
        EXPECT_EQ(LastError(), c.reason);
        EXPECT_EQ(v.GetText(), "kept");
        const std::string path = dir.Root() + "/nul.plist";
        std::ofstream(path, std::ios::binary) << c.bytes;
        EXPECT_FALSE(PL::ReadFile(path.c_str(), &v));
    }

    // NUL bytes after the XML text are padding, not part of it.
    std::string padded;
    ASSERT_TRUE(PL::Serialize(SampleTree(), PL::Format::Xml, &padded));
    padded.append(3, '\0');
    PL::Value v;
    ASSERT_TRUE(PL::Parse(padded.data(), padded.size(), &v));
    ExpectSampleTree(v);
}

namespace {

// What the program writes on its standard output.
std::string Output(const std::string& program, const std::vector<std::string>& arguments)
{
    return TestSupport::RunChild(program, arguments).out;
}

// The integer's decimal text, or a string's bytes in hex, of the value under "v".
std::string ValueText(const PL::Value& root)
{
    const PL::Value* v = root.Find("v");
    if (!v)
        return "(none)";
    if (v->Is(PL::Type::Integer))
        return v->IntegerText();
    std::string hex;
    char digits[3];
    for (unsigned char c : v->GetText()) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    return hex;
}

} // namespace

// Integers of the whole signed and unsigned 64-bit ranges and strings that hold NUL bytes, as
// plistlib writes them in both forms (strings with NUL in binary, the form that can hold them):
// each reads as plistlib reads it back, the integer shown as written. Written again by the layer,
// the list reads the same through plistlib and through libplist's own plistutil.
TEST(PropertyList, IntegersAndStringsReadAsPlistlibReadsThem)
{
    const std::string python = "/usr/bin/python3";
    if (!TestSupport::RunChild(python, {"-c", "import plistlib"}).ExitedWith(0))
        GTEST_SKIP() << "python3 with plistlib is needed";
    const bool plistutil = access("/usr/bin/plistutil", X_OK) == 0;
    TestSupport::TempFolder dir;
    // Per list: its file, then what plistlib reads back from it (decimal, or hex for a string).
    const std::string listing = Output(
        python, {"-c",
                 "import plistlib, sys\n"
                 "values = [0, -1, 2**63 - 1, -2**63, 2**63, 2**63 + 1, 2**64 - 2, 2**64 - 1,"
                 " 'before\\0after', '\\0', 'caf\\u00e9\\0\\u20ac', 'end\\0']\n"
                 "for i, v in enumerate(values):\n"
                 "    for fmt, name in ((plistlib.FMT_BINARY, 'bin'), (plistlib.FMT_XML, 'xml')):\n"
                 "        if isinstance(v, str) and fmt == plistlib.FMT_XML:\n"
                 "            continue\n"
                 "        path = '%s/%d.%s' % (sys.argv[1], i, name)\n"
                 "        open(path, 'wb').write(plistlib.dumps({'v': v}, fmt=fmt))\n"
                 "        back = plistlib.loads(open(path, 'rb').read())['v']\n"
                 "        print(path, back.encode().hex() if isinstance(back, str) else back)",
                 dir.Root()});
    std::istringstream lines(listing);
    std::string path, expected;
    int lists = 0;
    // The lists written again by the layer, and what plistlib is to read from each.
    std::vector<std::string> again = {"-c", "import plistlib, sys\n"
                                            "for p in sys.argv[1:]:\n"
                                            "    print(plistlib.load(open(p, 'rb'))['v'])"};
    std::string readAgain;
    while (lines >> path >> expected) {
        SCOPED_TRACE(path);
        ++lists;
        PL::Value root;
        ASSERT_TRUE(PL::ReadFile(path.c_str(), &root)) << LastError();
        EXPECT_EQ(ValueText(root), expected);
        if (root.Find("v")->Is(PL::Type::String)) {
            // libplist would write it cut at its first NUL: it is refused instead.
            const std::string written = path + ".again";
            EXPECT_FALSE(PL::WriteFile(written.c_str(), root, PL::Format::Binary));
            EXPECT_EQ(LastError(), "property list not written: a string holds a NUL byte");
            EXPECT_NE(access(written.c_str(), F_OK), 0);
            continue;
        }
        for (const PL::Format format : {PL::Format::Binary, PL::Format::Xml}) {
            const std::string written =
                path + (format == PL::Format::Xml ? ".again.xml" : ".again");
            ASSERT_TRUE(PL::WriteFile(written.c_str(), root, format));
            again.push_back(written);
            readAgain += expected + "\n";
            if (plistutil) {
                const std::string xml =
                    Output("/usr/bin/plistutil", {"-i", written, "-f", "xml", "-o", "-"});
                EXPECT_NE(xml.find("<integer>" + expected + "</integer>"), std::string::npos)
                    << xml;
            }
        }
    }
    EXPECT_EQ(Output(python, again), readAgain);
    EXPECT_EQ(lists, 20);
}

// libplist writes dates as whole int32_t seconds and a fraction: what lies outside that range is
// not written, with the reason on the error stack.
TEST(PropertyList, DatesOutsideThe32BitRangeAreNotWritten)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (double seconds : {2147483648.0, -2147483649.0, 1e300, inf, -inf, std::nan("")}) {
        SCOPED_TRACE(seconds);
        PL::Value root = PL::Value::MakeDictionary();
        root.Set("when", PL::Value::MakeDate(seconds));
        std::string bytes;
        EXPECT_FALSE(PL::Serialize(root, PL::Format::Binary, &bytes));
        EXPECT_EQ(LastError(),
                  "property list not written: a date outside the range of 32-bit seconds");
    }
    for (double seconds : {2147483647.5, -2147483648.5, -0.25}) {
        SCOPED_TRACE(seconds);
        PL::Value root = PL::Value::MakeDictionary();
        root.Set("when", PL::Value::MakeDate(seconds));
        for (PL::Format format : {PL::Format::Xml, PL::Format::Binary}) {
            std::string bytes;
            ASSERT_TRUE(PL::Serialize(root, format, &bytes));
            PL::Value v;
            ASSERT_TRUE(PL::Parse(bytes.data(), bytes.size(), &v));
            EXPECT_NEAR(v.Find("when")->GetReal(), seconds, 1.0);
        }
    }
}

namespace {

// A binary list written here byte by byte: a dictionary {"when": <date>}, the date stored as the
// format stores it, a big-endian double of seconds since 2001-01-01.
std::string BinaryListWithDate(double seconds)
{
    uint64_t bits = 0;
    memcpy(&bits, &seconds, sizeof bits);
    std::string out = "bplist00";
    const std::string objects[] = {
        {'\xd1', 1, 2},         // a dictionary of one entry: key object 1, value object 2
        "\x54when",             // an ASCII string of 4 characters
        std::string(1, '\x33'), // a date, followed by its 8 bytes
    };
    std::string table;
    for (const std::string& object : objects) {
        table += static_cast<char>(out.size());
        out += object;
    }
    for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>(bits >> shift);
    const size_t tableAt = out.size();
    out += table;
    // The trailer: 6 unused bytes, offset and reference sizes, object count, top object, table.
    out += std::string(6, '\0') + "\x01\x01";
    for (uint64_t field : {uint64_t{3}, uint64_t{0}, uint64_t{tableAt}})
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>(field >> shift);
    return out;
}

} // namespace

// libplist hands dates out as int32_t seconds: read that way, a date after 2069-01-19 wrapped to
// the past and numbers beyond any range read as INT32_MIN seconds, while Parse succeeded. The
// number stored is read instead; one that is no finite number is damage. Such dates are then
// refused by the writer (which takes int32_t seconds), never written wrong.
TEST(PropertyList, BinaryDatesReadAsTheNumberStored)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (double seconds : {3e9, 1e300, -1e20, -3e9, 100.5, -0.25}) {
        SCOPED_TRACE(seconds);
        const std::string bytes = BinaryListWithDate(seconds);
        PL::Value v;
        ASSERT_TRUE(PL::Parse(bytes.data(), bytes.size(), &v)) << LastError();
        ASSERT_TRUE(v.Find("when") && v.Find("when")->Is(PL::Type::Date));
        EXPECT_EQ(v.Find("when")->GetReal(), seconds);
        std::string written;
        const bool writable = std::fabs(seconds) < 2147483647.0;
        EXPECT_EQ(PL::Serialize(v, PL::Format::Binary, &written), writable);
    }
    for (double seconds : {std::nan(""), inf, -inf}) {
        SCOPED_TRACE(seconds);
        const std::string bytes = BinaryListWithDate(seconds);
        PL::Value v = PL::Value::MakeString("kept");
        EXPECT_FALSE(PL::Parse(bytes.data(), bytes.size(), &v));
        EXPECT_EQ(LastError(), "malformed property list: a date that is no finite number");
        EXPECT_EQ(v.GetText(), "kept");
    }
    // XML keeps whole seconds: a date after 2069 read from XML is not wrapped either.
    const char* xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>when</key><date>2096-01-25T05:20:00Z</date></dict></plist>";
    PL::Value v;
    ASSERT_TRUE(PL::Parse(xml, strlen(xml), &v));
    EXPECT_EQ(v.Find("when")->GetReal(), 3e9);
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

// A false answer leaves its reason on the thread's error stack.
TEST(PropertyList, FailuresLeaveTheirReason)
{
    TestSupport::TempFolder dir;
    PL::Value out;
    const std::string missing = dir.Root() + "/missing.plist";
    EXPECT_FALSE(PL::ReadFile(missing.c_str(), &out));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "cannot open " + missing + ": No such file or directory");

    EXPECT_FALSE(PL::ReadFile(dir.Root().c_str(), &out));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "not a property-list file (not a regular file): " + dir.Root());

    const std::string garbage = dir.Root() + "/garbage.plist";
    std::ofstream(garbage) << "not a property list";
    EXPECT_FALSE(PL::ReadFile(garbage.c_str(), &out));
    EXPECT_EQ(TestSupport::NewestErrorText(), "cannot parse " + garbage);
    ASSERT_NE(Kestrave::Debug::GetErrorStack()->next, nullptr);
    EXPECT_STREQ(Kestrave::Debug::GetErrorStack()->next->text,
                 "malformed property list: neither XML nor binary property-list data");

    const std::string unwritable = dir.Root() + "/no/such/folder.plist";
    EXPECT_FALSE(PL::WriteFile(unwritable.c_str(), SampleTree(), PL::Format::Xml));
    const std::string reason = TestSupport::NewestErrorText();
    EXPECT_EQ(reason.rfind("cannot create " + unwritable + ".", 0), 0u) << reason;
    EXPECT_NE(reason.find(": No such file or directory"), std::string::npos) << reason;
}
