// Path helpers: one table of cases over joining, splitting, trailing separators, separator
// rewriting, extensions and refused characters. Every case runs in a buffer followed by a guard
// area, so a write past the size given shows up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Support/AssertRecorder.h"
#include "System/String/Path.h"

namespace {

// Picks the Path function that RunCase calls and the way its result becomes text. A new value
// needs its own branch there, or its rows end in the "?" at the bottom.
enum class Op
{
    Join,
    Split,
    ForceTrailingSeparator,
    NormalizeSeparators,
    NormalizeInPlace,
    ToForwardSlashes,
    FindExtension,
    GetExtension,
    HasInvalidCharacters,
};

// One row of the table. Whatever a function returns is reduced to one text, so a single want field
// serves results of every kind. Rows are filled by position, so a change in the order of the
// fields changes the meaning of every row; fields an operation does not use hold 0 or null.
struct PathCase
{
    Op op;
    const char* a;    // path or directory
    const char* b;    // name (Join)
    int32_t size;     // buffer size given to the function (Split: directory size)
    int32_t size2;    // Split: name size
    char separator;   // ForceTrailingSeparator
    const char* want; // Split: "directory|name"; HasInvalidCharacters: "true"/"false"
    bool asserts;     // expects "len <= bufMax - 2"
};

// How far past the given size a stray write is still noticed.
constexpr int32_t kGuard = 16;
// This value occurs in no path of the table and is not a terminator, so a text byte written into
// the guard area always changes it.
constexpr char kFill = 0x7E;

// A buffer of `size` bytes followed by a guard area.
struct GuardedBuffer
{
    // 1024 is the largest size in the table. A row with a larger one would make GuardIntact read
    // past the end of this array.
    char bytes[1024 + kGuard];
    int32_t size;

    // The usable bytes are filled as well, so the buffer holds no terminator until the tested
    // function or a memcpy writes one.
    explicit GuardedBuffer(int32_t s) : size(s) { std::memset(bytes, kFill, sizeof(bytes)); }
    bool GuardIntact() const
    {
        // Starts at the first byte the function was not given: for size 4 it checks bytes 4 to 19.
        for (int32_t i = size; i < size + kGuard; ++i)
            if (bytes[i] != kFill)
                return false;
        return true;
    }
};

// Shows a returned pointer as its distance from the start of the path plus the text it points to,
// so position must lie within the string at base. For "file.tar.gz" a pointer to the last dot
// gives "8:.gz"; one to the terminator of "dir.x/file" gives "10:".
std::string Offset(const char* base, const char* position)
{
    if (!position)
        return "(null)";
    return std::to_string(position - base) + ":" + position;
}

// Runs one row and returns its result as text. The guard verdict goes out through guardsIntact,
// which stays true for operations that write to no buffer.
std::string RunCase(const PathCase& c, bool* guardsIntact)
{
    namespace Path = Kestrave::Path;
    *guardsIntact = true;
    switch (c.op) {
    case Op::Join: {
        GuardedBuffer buffer(c.size);
        bool joined = Path::Join(buffer.bytes, c.size, c.a, c.b);
        *guardsIntact = buffer.GuardIntact();
        // The buffer's content is added after a refusal too, so a plain "(refused)" in the table
        // also demands that Join left an empty, terminated text.
        return joined ? std::string(buffer.bytes) : "(refused)" + std::string(buffer.bytes);
    }
    case Op::Split: {
        GuardedBuffer directory(c.size), name(c.size2);
        Path::Split(c.a, directory.bytes, c.size, name.bytes, c.size2);
        *guardsIntact = directory.GuardIntact() && name.GuardIntact();
        // A half of size 0 has no room for a terminator and cannot be read as a string, so "-"
        // stands in for it. A size of 0 for the directory gives "-|f.txt".
        return std::string(c.size > 0 ? directory.bytes : "-") + "|" +
               (c.size2 > 0 ? name.bytes : "-");
    }
    case Op::ForceTrailingSeparator: {
        GuardedBuffer buffer(c.size);
        // The function edits its buffer in place, so the path is put there first. The copy ignores
        // c.size: a row's text and terminator must fit in it, or the copy itself would damage the
        // guard. "abcdefg" takes exactly the 8 bytes of its row.
        std::memcpy(buffer.bytes, c.a, std::strlen(c.a) + 1);
        Path::ForceTrailingSeparator(buffer.bytes, c.size, c.separator);
        *guardsIntact = buffer.GuardIntact();
        return buffer.bytes;
    }
    case Op::NormalizeSeparators: {
        GuardedBuffer buffer(c.size);
        char* result = Path::NormalizeSeparators(c.a, buffer.bytes, c.size);
        *guardsIntact = buffer.GuardIntact();
        // Null is an expected answer here, for a buffer of size 0, and must not be turned into a
        // std::string.
        return result ? result : "(null)";
    }
    case Op::NormalizeInPlace: {
        GuardedBuffer buffer(c.size);
        std::memcpy(buffer.bytes, c.a, std::strlen(c.a) + 1);
        // Source and destination are the same buffer, so this checks that rewriting a path over
        // itself works.
        char* result = Path::NormalizeSeparators(buffer.bytes, buffer.bytes, c.size);
        *guardsIntact = buffer.GuardIntact();
        return result ? result : "(null)";
    }
    case Op::ToForwardSlashes: {
        GuardedBuffer buffer(c.size);
        char* result = Path::ToForwardSlashes(c.a, buffer.bytes, c.size);
        *guardsIntact = buffer.GuardIntact();
        // With size 0 the buffer still holds only fill bytes and has no terminator, so the result
        // is not read. The guard check then starts at byte 0 and catches any write.
        return c.size > 0 ? result : "(untouched)";
    }
    case Op::FindExtension:
        return Offset(c.a, Path::FindExtension(c.a));
    case Op::GetExtension:
        return Offset(c.a, Path::GetExtension(c.a));
    case Op::HasInvalidCharacters:
        return Path::HasInvalidCharacters(c.a) ? "true" : "false";
    }
    // Reached only when op matches no case; no row wants this text, so such a row fails.
    return "?";
}

// Sizes include the terminator, and rows come in pairs around the limit: "a" joined with "bcd"
// needs 6 bytes and fits in 6, while "bcde" needs 7 and is refused.
const PathCase kCases[] = {
    // Join: the directory's separator kind wins, leading separators of the name go.
    {Op::Join, "p\\q", "/r/s", 1024, 0, 0, "p\\q\\r\\s", false},
    {Op::Join, "dir", "name", 1024, 0, 0, "dir/name", false},
    {Op::Join, "", "/x", 1024, 0, 0, "x", false},
    {Op::Join, nullptr, "\\/x", 1024, 0, 0, "x", false},
    {Op::Join, "dir/", "x", 1024, 0, 0, "dir/x", false},
    {Op::Join, "dir\\", "a/b", 1024, 0, 0, "dir\\a\\b", false},
    {Op::Join, "dir", nullptr, 1024, 0, 0, "dir/", false},
    // Join: a result that does not fit is refused and left empty, never cut, never an assertion.
    {Op::Join, "a", "bcd", 6, 0, 0, "a/bcd", false},
    {Op::Join, "a/", "/bcd", 6, 0, 0, "a/bcd", false},
    {Op::Join, "a", "bcde", 6, 0, 0, "(refused)", false},
    {Op::Join, "a", "bcdef", 5, 0, 0, "(refused)", false},
    {Op::Join, "abc", "x", 4, 0, 0, "(refused)", false},
    {Op::Join, "abc", nullptr, 4, 0, 0, "(refused)", false},
    {Op::Join, "abc", nullptr, 5, 0, 0, "abc/", false},
    {Op::Join, "", "", 1, 0, 0, "", false},
    {Op::Join, nullptr, "/x", 1, 0, 0, "(refused)", false},
    // Split: the directory keeps its last separator.
    {Op::Split, "a/b/f.txt", nullptr, 1024, 1024, 0, "a/b/|f.txt", false},
    {Op::Split, "f.txt", nullptr, 1024, 1024, 0, "|f.txt", false},
    {Op::Split, "a/b/", nullptr, 1024, 1024, 0, "a/b/|", false},
    {Op::Split, "a\\b/c\\d", nullptr, 1024, 1024, 0, "a\\b/c\\|d", false},
    {Op::Split, nullptr, nullptr, 1024, 1024, 0, "|", false},
    {Op::Split, "a/b/f.txt", nullptr, 3, 3, 0, "a/|f.", false},
    {Op::Split, "a/b/f.txt", nullptr, 0, 1024, 0, "-|f.txt", false},
    {Op::Split, "a/b/f.txt", nullptr, 1024, 0, 0, "a/b/|-", false},
    // ForceTrailingSeparator: exactly one separator at the end.
    {Op::ForceTrailingSeparator, "dir\\", nullptr, 1024, 0, '/', "dir/", false},
    {Op::ForceTrailingSeparator, "", nullptr, 1024, 0, 0, "/", false},
    {Op::ForceTrailingSeparator, "", nullptr, 1024, 0, '\\', "\\", false},
    {Op::ForceTrailingSeparator, "a\\b", nullptr, 1024, 0, 0, "a\\b\\", false},
    {Op::ForceTrailingSeparator, "dir/", nullptr, 1024, 0, '/', "dir/", false},
    {Op::ForceTrailingSeparator, "abcdef", nullptr, 8, 0, '/', "abcdef/", false},
    {Op::ForceTrailingSeparator, "abcdefg", nullptr, 8, 0, '/', "abcdef/", true},
    {Op::ForceTrailingSeparator, "abcdef\\", nullptr, 8, 0, '/', "abcdef/", false},
    {Op::ForceTrailingSeparator, "", nullptr, 1, 0, '/', "", false},
    // NormalizeSeparators: from the first separator on, every separator is the first one.
    {Op::NormalizeSeparators, "a/b\\d", nullptr, 4, 0, 0, "a/b", false},
    {Op::NormalizeSeparators, "a\\b/c/d", nullptr, 1024, 0, 0, "a\\b\\c\\d", false},
    {Op::NormalizeSeparators, "plain", nullptr, 1024, 0, 0, "plain", false},
    {Op::NormalizeSeparators, nullptr, nullptr, 1024, 0, 0, "", false},
    {Op::NormalizeSeparators, "abc", nullptr, 1, 0, 0, "", false},
    {Op::NormalizeSeparators, "abc", nullptr, 0, 0, 0, "(null)", false},
    {Op::NormalizeInPlace, "/x\\y\\z", nullptr, 1024, 0, 0, "/x/y/z", false},
    {Op::NormalizeInPlace, "\\x/y/z", nullptr, 7, 0, 0, "\\x\\y\\z", false},
    // ToForwardSlashes: a path that fills the buffer loses its last byte.
    {Op::ToForwardSlashes, "a\\b", nullptr, 3, 0, 0, "a/", false},
    {Op::ToForwardSlashes, "a\\b\\c", nullptr, 1024, 0, 0, "a/b/c", false},
    {Op::ToForwardSlashes, nullptr, nullptr, 1024, 0, 0, "", false},
    {Op::ToForwardSlashes, "a\\b", nullptr, 0, 0, 0, "(untouched)", false},
    // Extensions: only a dot after the last separator counts.
    {Op::FindExtension, "dir.x/file", nullptr, 0, 0, 0, "10:", false},
    {Op::FindExtension, "file.tar.gz", nullptr, 0, 0, 0, "8:.gz", false},
    {Op::FindExtension, "dir\\a.b", nullptr, 0, 0, 0, "5:.b", false},
    {Op::GetExtension, "file.tar.gz", nullptr, 0, 0, 0, "9:gz", false},
    {Op::GetExtension, "dir.x/file", nullptr, 0, 0, 0, "10:", false},
    {Op::GetExtension, "name.", nullptr, 0, 0, 0, "5:", false},
    // Refused characters: * / : < > | ? " but not backslash.
    {Op::HasInvalidCharacters, "a:b", nullptr, 0, 0, 0, "true", false},
    {Op::HasInvalidCharacters, "a*b", nullptr, 0, 0, 0, "true", false},
    {Op::HasInvalidCharacters, "a\\b", nullptr, 0, 0, 0, "false", false},
    {Op::HasInvalidCharacters, "a/b", nullptr, 0, 0, 0, "true", false},
    {Op::HasInvalidCharacters, "<", nullptr, 0, 0, 0, "true", false},
    {Op::HasInvalidCharacters, ">", nullptr, 0, 0, 0, "true", false},
    {Op::HasInvalidCharacters, "|", nullptr, 0, 0, 0, "true", false},
    {Op::HasInvalidCharacters, "?", nullptr, 0, 0, 0, "true", false},
    {Op::HasInvalidCharacters, "\"", nullptr, 0, 0, 0, "true", false},
    {Op::HasInvalidCharacters, "plain name.txt", nullptr, 0, 0, 0, "false", false},
    {Op::HasInvalidCharacters, nullptr, nullptr, 0, 0, 0, "false", false},
};

TEST(Path, CaseTable)
{
    for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
        const PathCase& c = kCases[i];
        // The index is part of the trace because many rows share the same path, "abc" for example.
        SCOPED_TRACE(testing::Message() << "case " << i << " (" << (c.a ? c.a : "null") << ")");
        // A new recorder for each row, made before RunCase, so that the counts below belong to
        // this row alone.
        TestSupport::AssertRecorder recorder;
        bool guardsIntact = true;
        // This call also sets guardsIntact, so the guard check has to come after it.
        EXPECT_EQ(RunCase(c, &guardsIntact), c.want);
        EXPECT_TRUE(guardsIntact);
        if (c.asserts) {
            EXPECT_EQ(recorder.Count(), 1u);
            EXPECT_TRUE(recorder.Saw("len <= bufMax - 2", ""));
        } else {
            // Rows that cut or refuse a path must do so silently, so an unexpected assertion fails
            // the row even if its text is right.
            EXPECT_EQ(recorder.Count(), 0u);
        }
    }
}

TEST(Path, NullBuffersAreLeftAlone)
{
    namespace Path = Kestrave::Path;
    // The size of 16 is a usable one, so only the null pointer can be the cause of the refusal.
    EXPECT_FALSE(Path::Join(nullptr, 16, "a", "b"));
    EXPECT_EQ(Path::ToForwardSlashes("a", nullptr, 16), nullptr);
    EXPECT_EQ(Path::NormalizeSeparators("a", nullptr, 16), nullptr);
    // This call and the next return nothing to check; the test passes if they come back without a
    // crash.
    Path::ForceTrailingSeparator(nullptr, 16, '/');
    Path::Split("a/b", nullptr, 16, nullptr, 16);
    // A null path must give an empty string, not null: EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(Path::FindExtension(nullptr), "");
    EXPECT_STREQ(Path::GetExtension(nullptr), "");
}

} // namespace
