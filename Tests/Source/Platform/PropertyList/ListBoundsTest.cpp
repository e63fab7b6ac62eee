// Tests of the measures a property list passes before libplist reads it: hostile lists refused
// with their reasons in a child process that stays within 64 MiB, the depth limit and the value
// budget at their edges in both forms, structural damage of binary lists refused as libplist
// refuses it, and the XML markup that holds no elements.
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/PropertyList/PropertyList.h"
#include "Support/ChildProcess.h"
#include "Support/HostileLists.h"
#include "Support/NewestError.h"
#include "Support/TempFolder.h"

namespace PL = Platform::PropertyList;
using TestSupport::BinaryList;
using TestSupport::DeepBinaryList;
using TestSupport::DeepXmlList;
using TestSupport::Reference;
using TestSupport::Repeat;
using TestSupport::SharedReferenceList;

namespace {

// Whether libplist alone builds a tree from the bytes.
bool LibraryReads(const std::string& bytes)
{
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
    plist_free(root);
    return root != nullptr;
}

// Parses and expects the refusal with the reason, the output left alone.
void ExpectRefused(const std::string& bytes, const std::string& reason)
{
    PL::Value v = PL::Value::MakeString("kept");
    EXPECT_FALSE(PL::Parse(bytes.data(), bytes.size(), &v));
    EXPECT_EQ(TestSupport::NewestErrorText(), reason);
    EXPECT_EQ(v.GetText(), "kept");
}

// The depth of the first item chain: 0 for a scalar, 1 + the depth of the first item for an
// array.
int FirstItemDepth(const PL::Value& v)
{
    int depth = 0;
    for (const PL::Value* at = &v; at->Is(PL::Type::Array) && at->Count() > 0; at = &at->At(0))
        ++depth;
    return depth;
}

} // namespace

// Each list is refused with its reason, in a process of its own whose resident memory grows by
// less than 64 MiB and that ends well within its time limit (the library, left alone, takes
// gigabytes and seconds on the shared forms and overflows its stack on the deep ones).
TEST(ListBounds, HostileListsAreRefusedWithinMemory)
{
    TestSupport::TempFolder dir;
    for (const TestSupport::HostileList& list : TestSupport::HostileLists()) {
        SCOPED_TRACE(list.what);
        const std::string path = dir.File("hostile.plist", list.bytes);
        TestSupport::ChildOptions options;
        options.limit = std::chrono::seconds(30);
        const auto started = std::chrono::steady_clock::now();
        const TestSupport::ChildResult result =
            TestSupport::RunChild(PROPERTY_LIST_CHILD_PATH, {path}, options);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        int parsed = -1;
        long long beforeKib = 0, peakKib = 0;
        if (!result.ExitedWith(0) ||
            sscanf(result.out.c_str(), "parsed=%d before_kib=%lld peak_kib=%lld", &parsed,
                   &beforeKib, &peakKib) != 3) {
            ADD_FAILURE() << "status " << result.ExitStatus() << " after " << seconds << " s\n"
                          << result.out << result.err.substr(0, 2000);
            continue;
        }
        EXPECT_EQ(parsed, 0);
        EXPECT_NE(result.out.find("\nreason=" + list.reason + "\n"), std::string::npos)
            << result.out;
        EXPECT_GT(beforeKib, 0);
        EXPECT_LT(peakKib - beforeKib, 64 * 1024) << "KiB gained";
        printf("%-32s %8zu bytes: refused in %.3f s, %lld KiB gained\n", list.what.c_str(),
               list.bytes.size(), seconds, peakKib - beforeKib);
    }
}

// The root value is at depth 0 and depth 256 is the deepest read, in both forms, as the value
// tree was always limited; libplist itself reads both sides of the edge.
TEST(ListBounds, DepthLimitIsTheSameInBothForms)
{
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "XML");
        const std::string deepest = binary ? DeepBinaryList(256) : DeepXmlList(256);
        const std::string deeper = binary ? DeepBinaryList(257) : DeepXmlList(257);
        ASSERT_TRUE(LibraryReads(deepest));
        ASSERT_TRUE(LibraryReads(deeper));
        PL::Value v;
        ASSERT_TRUE(PL::Parse(deepest.data(), deepest.size(), &v))
            << TestSupport::NewestErrorText();
        EXPECT_EQ(FirstItemDepth(v), 256);
        EXPECT_TRUE(v.Is(PL::Type::Array));
        ExpectRefused(deeper, TestSupport::kTooDeep);
    }
}

// A binary list reads as long as its expanded tree has at most eight values per byte of data,
// shared containers counted once per reference; lists that share their scalars, as the writer
// makes them, stay far below that.
TEST(ListBounds, BinaryValueBudgetFollowsTheListsSize)
{
    const struct
    {
        int levels, fanOut;
    } shapes[] = {{2, 8}, {3, 7}, {3, 8}, {4, 4}, {5, 3}, {6, 3}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.levels) + " levels of " + std::to_string(shape.fanOut));
        const std::string bytes = SharedReferenceList(shape.levels, shape.fanOut);
        size_t values = 0;
        for (size_t level = 0, width = 1; level <= size_t(shape.levels);
             ++level, width *= size_t(shape.fanOut))
            values += width;
        PL::Value v;
        if (values <= 8 * bytes.size()) {
            ASSERT_TRUE(PL::Parse(bytes.data(), bytes.size(), &v)) << values;
            EXPECT_EQ(v.Count(), size_t(shape.fanOut));
        } else {
            ExpectRefused(bytes, TestSupport::TooManyValues(bytes.size()));
        }
    }

    PL::Value root = PL::Value::MakeArray();
    for (int i = 0; i < 5000; ++i) {
        PL::Value& entry = root.Append(PL::Value::MakeDictionary());
        entry.Set("name", PL::Value::MakeString("the same text"));
        entry.Set("on", PL::Value::MakeBoolean(true));
    }
    std::string bytes;
    ASSERT_TRUE(PL::Serialize(root, PL::Format::Binary, &bytes));
    PL::Value v;
    ASSERT_TRUE(PL::Parse(bytes.data(), bytes.size(), &v)) << TestSupport::NewestErrorText();
    ASSERT_EQ(v.Count(), 5000u);
    EXPECT_STREQ(v.At(4999).FindString("name"), "the same text");
}

// What libplist spends is bounded at the edges the layer names, where its own time comes to about
// a second: the keys of one XML dictionary, the entity work of an XML text (entities times the
// text's length), and a UTF-16 text counted at the size of its UTF-8 form. libplist itself reads
// both sides of each edge; the refusals say which bound the list is past and name it.
TEST(ListBounds, CostBoundsAtTheirEdges)
{
    auto dictionary = [](int keys) {
        std::string text = "<plist><dict>";
        for (int i = 0; i < keys; ++i)
            text += "<key>k" + std::to_string(i) + "</key><true/>";
        return text + "</dict></plist>";
    };
    // One text of 4 x n bytes holding n entities: 4 n^2 of work, 2^37 just above n = 185,363.
    auto entities = [](int n) {
        return "<plist><string>" + Repeat("&lt;", n) + "</string></plist>";
    };
    // A text of 1,880 UTF-16 units referenced 5,000 times: 19.9 MB with the values when each
    // unit is 'a', 57.5 MB when each is the euro sign (three bytes as UTF-8), against 52 MB for a
    // list of its size.
    auto shared = [](const std::string& unit) {
        return SharedReferenceList(1, 5000, std::string("\x6f\x11\x07\x58") + Repeat(unit, 1880));
    };
    const std::string threeBytes = shared("\x20\xac");
    const struct
    {
        const char* what;
        std::string bytes;
        std::string reason; // empty: read
        // Whether libplist alone is shown to read it too. At the entity edge its own read takes
        // about a second (far longer under the sanitizers): there the read side's parse shows it
        // once.
        bool libraryToo;
    } cases[] = {
        {"262,144 keys", dictionary(262144), "", true},
        {"262,145 keys", dictionary(262145),
         "property list too large: more than 262144 keys in one dictionary", true},
        {"185,363 entities", entities(185363), "", false},
        {"185,364 entities", entities(185364),
         "property list too large: more than 137438953472 bytes of entity work (entities times "
         "the length of their text)",
         false},
        {"UTF-16 of one byte a unit", shared(std::string("\0a", 2)), "", true},
        {"UTF-16 of three bytes a unit", threeBytes, TestSupport::TooMuchMemory(threeBytes.size()),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.libraryToo) {
            ASSERT_TRUE(LibraryReads(c.bytes));
        }
        if (c.reason.empty()) {
            PL::Value v;
            EXPECT_TRUE(PL::Parse(c.bytes.data(), c.bytes.size(), &v))
                << TestSupport::NewestErrorText();
        } else {
            ExpectRefused(c.bytes, c.reason);
        }
    }
}

// An XML list holds at most 2,000,000 elements however long its text, and no more than the memory
// they take allows.
TEST(ListBounds, XmlElementCountIsBounded)
{
    const std::string bytes = "<plist><array>" + Repeat("<true/>", 1999999) + "</array></plist>";
    ExpectRefused(bytes, "property list too large: more than 2000000 elements for a list of its "
                         "size");
}

// Damage to a binary list's structure is refused before the library reads it, with its reason;
// the library refuses each of these lists too.
TEST(ListBounds, DamagedBinaryStructureIsRefused)
{
    const std::string good = BinaryList({"\xA1\x01", "\x09"}, 1);
    const size_t table = good.size() - 32 - 2;
    std::string offsetPastObjects = good;
    offsetPastObjects[table + 1] = char(table);
    std::string tablePastEnd = good;
    tablePastEnd.replace(tablePastEnd.size() - 8, 8, Reference(good.size(), 8));
    std::string noReferenceSize = good;
    noReferenceSize[noReferenceSize.size() - 32 + 7] = 0;
    std::string topPastCount = good;
    topPastCount.replace(topPastCount.size() - 16, 8, Reference(2, 8));
    const struct
    {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"offset into the offset table", offsetPastObjects, "an object offset outside the data"},
        {"offset table past the end", tablePastEnd, "an offset table outside the data"},
        {"no reference size", noReferenceSize,
         "a binary trailer without valid offset and reference sizes"},
        {"top object past the count", topPastCount, "a reference past the object count"},
        {"too short", std::string("bplist00") + std::string(20, '\0'),
         "a binary list too short for its trailer"},
        {"array of 14 holding 1", BinaryList({"\xAE\x01", "\x09"}, 1),
         "a container that runs past its data"},
        {"dictionary of 1 holding a key only", BinaryList({std::string("\xD1\x00", 2)}, 1),
         "a container that runs past its data"},
        {"count that is no integer", BinaryList({"\xAF\x09", "\x09"}, 1),
         "a length that cannot be read"},
        {"data of 14 holding 2",
         BinaryList({"\xA1\x01", "\x4E"
                                 "ab"},
                    1),
         "a value that runs past its data"},
        {"string of 2^40 characters",
         BinaryList({"\xA1\x01", std::string("\x5F\x13\0\0\x01\0\0\0\0\0", 10)}, 1),
         "a value that runs past its data"},
    };
    ASSERT_TRUE(LibraryReads(good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(LibraryReads(c.bytes));
        ExpectRefused(c.bytes, std::string("malformed property list: ") + c.reason);
    }
}

// Comments, processing instructions, CDATA sections and declarations hold no elements, so tags
// inside them count for nothing; a '>' inside a double-quoted attribute value does not end a tag,
// as libplist reads it; markup that is never closed is malformed.
TEST(ListBounds, XmlMarkupThatHoldsNoElements)
{
    const std::string tags = Repeat("<array>", 300);
    const std::string quiet = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//x//y\" \"z\">"
                              "<plist version=\"1.0\"><array><!-- " +
                              tags + " --><?pi " + tags + " ?><string><![CDATA[" + tags +
                              "]]></string></array></plist>";
    PL::Value v;
    ASSERT_TRUE(PL::Parse(quiet.data(), quiet.size(), &v)) << TestSupport::NewestErrorText();
    ASSERT_EQ(v.Count(), 1u);
    EXPECT_EQ(v.At(0).GetText(), tags);

    // A '>' inside a quoted attribute value ends no tag.
    const std::string shallow = Repeat("<array a=\"x>\">", 3) + "<true/>" + Repeat("</array>", 3);
    ASSERT_TRUE(PL::Parse(shallow.data(), shallow.size(), &v)) << TestSupport::NewestErrorText();
    EXPECT_EQ(FirstItemDepth(v), 3);

    const struct
    {
        std::string bytes;
        const char* reason;
    } unclosed[] = {
        {"<array><!-- " + tags, "a comment that is not closed"},
        {"<array><?pi " + tags, "a processing instruction that is not closed"},
        {"<array><string><![CDATA[" + tags, "a CDATA section that is not closed"},
        {"<array><!DOCTYPE x", "a declaration that is not closed"},
        {"<array><array a=\">" + tags, "a tag that is not closed"},
        {"<array></array", "a tag that is not closed"},
    };
    for (const auto& c : unclosed) {
        SCOPED_TRACE(c.bytes.substr(0, 30));
        EXPECT_FALSE(LibraryReads(c.bytes));
        ExpectRefused(c.bytes, std::string("malformed property list: ") + c.reason);
    }
}

// Well-formed lists that libplist reads in a fraction of a second are read whole in both forms,
// as plistlib writes and reads them: preference domains of 40,000 and 100,000 values and an
// array of 700,000.
TEST(ListBounds, LargeWellFormedListsReadAsPlistlibReadsThem)
{
    if (!TestSupport::RunChild("/usr/bin/python3", {"-c", "import plistlib"}).ExitedWith(0))
        GTEST_SKIP() << "python3 with plistlib is needed";
    TestSupport::TempFolder dir;
    const std::string script = dir.File(
        "write.py",
        "import plistlib, sys\n"
        "lists = {'domain40000': {'key%d' % i: i for i in range(40000)},\n"
        "         'domain100000': {'key%d' % i: 'value %d' % i for i in range(100000)},\n"
        "         'array700000': list(range(700000))}\n"
        "for name, value in lists.items():\n"
        "    for fmt, ext in ((plistlib.FMT_XML, 'xml'), (plistlib.FMT_BINARY, 'bin')):\n"
        "        path = '%s/%s.%s' % (sys.argv[1], name, ext)\n"
        "        plistlib.dump(value, open(path, 'wb'), fmt=fmt, sort_keys=False)\n"
        "        back = plistlib.load(open(path, 'rb'))\n"
        "        last = back[-1] if isinstance(back, list) else back['key%d' % (len(back) - 1)]\n"
        "        print(path, len(back), last if isinstance(last, int) else last.replace(' ', "
        "'_'))\n");
    TestSupport::ChildOptions options;
    options.limit = std::chrono::minutes(5);
    std::istringstream lines(
        TestSupport::RunChild("/usr/bin/python3", {script, dir.Root()}, options).out);
    int lists = 0;
    std::string path, last;
    size_t count = 0;
    while (lines >> path >> count >> last) {
        SCOPED_TRACE(path);
        ++lists;
        PL::Value v;
        ASSERT_TRUE(PL::ReadFile(path.c_str(), &v)) << TestSupport::NewestErrorText();
        ASSERT_EQ(v.Count(), count);
        const PL::Value& end =
            v.Is(PL::Type::Array) ? v.At(count - 1) : v.Entries()[count - 1].value;
        std::string text = end.Is(PL::Type::Integer) ? end.IntegerText() : end.GetText();
        for (char& c : text)
            if (c == ' ')
                c = '_';
        EXPECT_EQ(text, last);
    }
    EXPECT_EQ(lists, 6);
}
