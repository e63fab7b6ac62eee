// Length, bounded copy and append, and Duplicate (including its out-of-memory assertion).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Support/AssertRecorder.h"
#include "Support/ChildProcess.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace {

namespace S = Kestrave::String;

constexpr char kGuard = '#';

// A buffer filled with guard bytes, so that any write past the size handed out shows.
struct GuardedBuffer
{
    char bytes[64];
    GuardedBuffer() { memset(bytes, kGuard, sizeof(bytes)); }
    bool UntouchedFrom(size_t offset) const
    {
        for (size_t i = offset; i < sizeof(bytes); ++i)
            if (bytes[i] != kGuard)
                return false;
        return true;
    }
};

TEST(String, LengthCountsBytesAndTreatsNullAsEmpty)
{
    EXPECT_EQ(S::Length(nullptr), 0u);
    EXPECT_EQ(S::Length(""), 0u);
    EXPECT_EQ(S::Length("abc"), 3u);
    EXPECT_EQ(S::Length("\xC3\xA9"), 2u);
    const uint16_t wide[] = {'a', 0xD83D, 0xDE00, 0};
    EXPECT_EQ(S::WideLength(wide), 3u);
}

struct CopyCase
{
    const char* src;
    size_t dstSize;
    const char* expected;
    size_t result;
};

TEST(String, CopyCutsAndTerminatesWithinSize)
{
    const CopyCase cases[] = {
        {"abc", 1, "", 0},   {"abc", 3, "ab", 2}, {"abc", 4, "abc", 3},  {"abc", 10, "abc", 3},
        {nullptr, 5, "", 0}, {"", 5, "", 0},      {"abcdef", 2, "a", 1}, {"abcdef", 6, "abcde", 5},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(std::string(c.src ? c.src : "(null)") + " into " + std::to_string(c.dstSize));
        GuardedBuffer a;
        EXPECT_EQ(S::Copy(a.bytes, c.src, c.dstSize), c.result);
        EXPECT_STREQ(a.bytes, c.expected);
        EXPECT_TRUE(a.UntouchedFrom(c.dstSize));
        // The overload with the size in the middle does the same.
        GuardedBuffer b;
        EXPECT_EQ(S::Copy(b.bytes, c.dstSize, c.src), c.result);
        EXPECT_STREQ(b.bytes, c.expected);
        EXPECT_TRUE(b.UntouchedFrom(c.dstSize));
    }
}

TEST(String, CopyAndFormatCutAtACharacterBoundary)
{
    // ASCII bytes, a character of 2, 3 or 4 bytes and more text, into 32 bytes: a character that
    // does not fit whole goes whole; one that ends exactly at the room's end stays.
    const struct
    {
        size_t ascii;
        std::string character;
        std::string kept; // what stays after the ASCII bytes
    } cases[] = {
        {30, "\xc3\xa9", ""},
        {29, "\xc3\xa9", "\xc3\xa9"},
        {30, "\xe2\x82\xac", ""},
        {29, "\xe2\x82\xac", ""},
        {28, "\xe2\x82\xac", "\xe2\x82\xac"},
        {30, "\xf0\x9f\x98\x80", ""},
        {27, "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {30, "b\xe2\x82\xac", "b"},
        {30, "\x80\x80", "\x80"}, // stray continuation bytes are no character: kept as they are
    };
    for (const auto& c : cases) {
        const std::string text = std::string(c.ascii, 'a') + c.character + "zz";
        const std::string expected = std::string(c.ascii, 'a') + c.kept;
        SCOPED_TRACE(testing::PrintToString(text));
        char copied[32];
        EXPECT_EQ(S::Copy(copied, text.c_str(), sizeof copied), expected.size());
        EXPECT_EQ(std::string(copied), expected);
        char formatted[32];
        EXPECT_EQ(S::Format(formatted, "%s", text.c_str()), static_cast<int>(text.size()));
        EXPECT_EQ(std::string(formatted), expected);
    }
}

TEST(String, CopyWithNoDestinationDoesNothing)
{
    GuardedBuffer a;
    EXPECT_EQ(S::Copy(a.bytes, "abc", 0), 0u);
    EXPECT_TRUE(a.UntouchedFrom(0));
    EXPECT_EQ(S::Copy(nullptr, "abc", 10), 0u);
    EXPECT_EQ(S::Copy(nullptr, 10, "abc"), 0u);
}

TEST(String, CopyReadsNoFurtherThanItCopies)
{
    // An unterminated source is fine as long as it holds dstSize - 1 bytes.
    const char unterminated[3] = {'x', 'y', 'z'};
    char dst[4];
    EXPECT_EQ(S::Copy(dst, unterminated, sizeof(dst)), 3u);
    EXPECT_STREQ(dst, "xyz");
}

struct AppendCase
{
    const char* start;
    const char* src;
    size_t dstSize;
    const char* expected;
    size_t result;
};

TEST(String, AppendStaysWithinSize)
{
    const AppendCase cases[] = {
        {"ab", "cd", 10, "abcd", 4}, {"ab", "cdef", 5, "abcd", 4}, {"ab", "cd", 3, "ab", 2},
        {"", "abc", 3, "ab", 2},     {"ab", nullptr, 10, "ab", 2}, {"ab", "", 10, "ab", 2},
    };
    for (const AppendCase& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " + " + (c.src ? c.src : "(null)"));
        GuardedBuffer b;
        strcpy(b.bytes, c.start);
        EXPECT_EQ(S::Append(b.bytes, c.src, c.dstSize), c.result);
        EXPECT_STREQ(b.bytes, c.expected);
        EXPECT_TRUE(b.UntouchedFrom(c.dstSize));
    }
}

TEST(String, AppendWithoutTerminatorWritesNothing)
{
    GuardedBuffer b;
    memset(b.bytes, 'x', 8);
    EXPECT_EQ(S::Append(b.bytes, "abc", 8), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(b.bytes[i], 'x');
    EXPECT_TRUE(b.UntouchedFrom(8));
    EXPECT_EQ(S::Append(nullptr, "abc", 8), 0u);
    EXPECT_EQ(S::Append(b.bytes, "abc", 0), 0u);
}

TEST(String, DuplicateMakesAFreeableCopy)
{
    EXPECT_EQ(S::Duplicate(nullptr, __FILE__, __LINE__), nullptr);
    const char* text = "collector";
    char* copy = S::Duplicate(text, __FILE__, __LINE__);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    free(copy);
    char* empty = S::Duplicate("", nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
}

// Runs in a child process: duplicates a text larger than the allocator will hand out and exits 0
// when Duplicate answered null after the out-of-memory assertion.
void DuplicateTooLargeText()
{
    const size_t size = size_t(96) << 20;
    // The source lives outside the heap, so that only the copy hits the limit.
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        _exit(2);
    char* text = static_cast<char*>(mapped);
    memset(text, 'a', size - 1);
    text[size - 1] = '\0';
#ifndef __SANITIZE_ADDRESS__
    // Without the sanitizer's allocation cap, a small address-space limit makes malloc fail.
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        fclose(statm);
    }
    rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + size / 2;
    struct rlimit limit = {cap, cap};
    setrlimit(RLIMIT_AS, &limit);
#endif
    TestSupport::AssertRecorder recorder;
    char* copy = S::Duplicate(text, __FILE__, __LINE__);
    bool ok =
        copy == nullptr && recorder.Count() == 1 && recorder.Saw("block != NULL", "Out of memory");
    _exit(ok ? 0 : 1);
}

TEST(String, DuplicateOutOfMemoryAssertsAndReturnsNull)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* previous = getenv("ASAN_OPTIONS");
    std::string saved = previous ? previous : "";
    setenv("ASAN_OPTIONS", "allocator_may_return_null=1:max_allocation_size_mb=64", 1);
    EXPECT_EXIT(DuplicateTooLargeText(), ::testing::ExitedWithCode(0), "");
    if (previous)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

} // namespace

namespace {

// Python's answer for each source (hex) copied into 1 to length + 2 bytes: the whole source when
// it fits, else its slice of the room, less a UTF-8 character the slice splits (decoding a valid
// UTF-8 slice with errors ignored drops just that). Hex lines, one per room size, per source.
std::string Hex(const std::string& bytes)
{
    std::string out;
    char hex[3];
    for (unsigned char c : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

std::vector<std::string> PythonCopies(const std::vector<std::string>& sources)
{
    std::vector<std::string> arguments = {"-c",
                                          "import sys\n"
                                          "for a in sys.argv[1:]:\n"
                                          "    b = bytes.fromhex(a)\n"
                                          "    try:\n"
                                          "        b.decode('utf-8'); utf8 = True\n"
                                          "    except UnicodeDecodeError:\n"
                                          "        utf8 = False\n"
                                          "    for k in range(1, len(b) + 3):\n"
                                          "        c = b if len(b) < k else b[:k - 1]\n"
                                          "        if len(b) >= k and utf8:\n"
                                          "            c = c.decode('utf-8', 'ignore').encode()\n"
                                          "        print(c.hex())"};
    for (const std::string& s : sources)
        arguments.push_back(Hex(s));
    std::istringstream out(TestSupport::RunChild("/usr/bin/python3", arguments).out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    return lines;
}

} // namespace
// Latin-1 and UTF-8 texts into every room from 1 byte to more than enough: a text that fits is
// kept whole whatever its last byte, a cut one as Python slices it, and Append, TempString and
// the name half of Path::Split keep what fits the same way.
TEST(String, CopyDropsBytesOnlyWhenItCuts)
{
    const std::vector<std::string> sources = {
        "caf\xE9",
        "r\xE9sum\xE9",
        "\xE9t\xE9",
        "na\xEFve \xC0",
        "\xFF\xFE",
        "caf\xC3\xA9",
        "r\xC3\xA9sum\xC3\xA9",
        "\xE2\x82\xAC"
        "uro\xE2\x82\xAC",
        "\xF0\x9F\x98\x80x\xF0\x9F\x98\x80",
        "plain ascii",
    };
    const std::vector<std::string> answers = PythonCopies(sources);
    size_t line = 0;
    for (const std::string& source : sources) {
        SCOPED_TRACE(Hex(source));
        for (size_t room = 1; room <= source.size() + 2; ++room, ++line) {
            SCOPED_TRACE(room);
            ASSERT_LT(line, answers.size());
            char copied[64];
            const size_t n = S::Copy(copied, source.c_str(), room);
            EXPECT_EQ(answers[line], Hex(std::string(copied, n)));
            EXPECT_EQ(n, std::strlen(copied));
            // Append behind two bytes, with the same room for the source.
            char appended[64] = "ab";
            EXPECT_EQ(2 + n, S::Append(appended, source.c_str(), room + 2));
            EXPECT_EQ("6162" + answers[line], Hex(appended));
        }
        S::TempString held(source.c_str());
        EXPECT_EQ(Hex(source), Hex(held.m_data));
        char directory[64];
        char name[64];
        const std::string path = "dir/" + source;
        Kestrave::Path::Split(path.c_str(), directory, sizeof directory, name,
                              static_cast<int32_t>(source.size() + 1));
        EXPECT_EQ(Hex(source), Hex(name));
    }
    EXPECT_EQ(line, answers.size());
}
