// Quad: parsing, comparison, text form, copying and the three invariants.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <utility>

#include "Shared/Version/Quad.h"
#include "Support/AssertRecorder.h"

namespace {

// Reads the components through CopyTo, so the parsing checks do not lean on Quad's own comparison.
std::array<int32_t, 4> Values(const Quad& q)
{
    std::array<int32_t, 4> out{};
    q.CopyTo(out.data());
    return out;
}

// Text that fails at any component leaves all four at -1; the numbers read before the failure are
// not kept.
constexpr std::array<int32_t, 4> kInvalid = {-1, -1, -1, -1};

TEST(Quad, ParsesLikeTheFourNumberScan)
{
    struct Case
    {
        const char* text;
        std::array<int32_t, 4> expected;
    };
    // The scan stops after the fourth number, so trailing text is ignored. White space is skipped
    // before a number but not before a dot, and a negative component is refused although "-0"
    // reads as 0.
    const Case cases[] = {
        {"1.2.3.4", {1, 2, 3, 4}},
        {"10.0.0.9056", {10, 0, 0, 9056}},
        {"1.2.3", kInvalid},
        {"", kInvalid},
        {nullptr, kInvalid},
        {"1.2.-3.4", kInvalid},
        {"-1.0.0.0", kInvalid},
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"1.2.3.4 beta", {1, 2, 3, 4}},
        {" 1. 2.\t3.\n4", {1, 2, 3, 4}},
        {"+1.+2.3.4", {1, 2, 3, 4}},
        {"-0.0.0.0", {0, 0, 0, 0}},
        {"1 .2.3.4", kInvalid}, // a '.' of the format matches only itself
        {"1..2.3", kInvalid},
        {"a.b.c.d", kInvalid},
        {"1.2.3.x", kInvalid},
        {"2147483647.0.0.1", {INT_MAX, 0, 0, 1}},
        // A number outside the int range counts as not read.
        {"2147483648.0.0.1", kInvalid},
        {"1.2.3.99999999999999999999", kInvalid},
    };
    for (const Case& c : cases) {
        // The trace needs printable text, so null gets a name.
        SCOPED_TRACE(c.text ? c.text : "(null)");
        const Quad q(c.text);
        EXPECT_EQ(Values(q), c.expected);
        // Looking at the first expected component is enough, as each row is either all -1 or has
        // no negative number.
        EXPECT_EQ(q.IsValid(), c.expected[0] >= 0);
    }
}

TEST(Quad, ComparesComponentsAsSignedNumbers)
{
    struct Case
    {
        Quad a;
        Quad b;
        int expected;
    };
    // The first differing component decides. The last row would overflow if components were
    // compared by subtracting, and unsigned comparison would put -1 above 0.
    const Case cases[] = {
        {Quad(1, 2, 3, 4), Quad(1, 2, 3, 5), -1},
        {Quad(2, 0, 0, 0), Quad(1, 9, 9, 9), 1},
        {Quad(), Quad(0, 0, 0, 0), -1},
        {Quad(), Quad(), 0},
        {Quad(1, 2, 3, 4), Quad("1.2.3.4"), 0},
        {Quad(0, -5, 0, 0), Quad(0, 0, 0, 0), -1},
        {Quad(INT_MAX, 0, 0, 0), Quad(INT_MIN, 0, 0, 0), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.ToString().c_str());
        EXPECT_EQ(c.a.Compare(c.b), c.expected);
        // Swapping the sides must give the exact opposite, so Compare answers precisely -1, 0 or
        // 1.
        EXPECT_EQ(c.b.Compare(c.a), -c.expected);
        EXPECT_EQ(c.a == c.b, c.expected == 0);
        EXPECT_EQ(c.a != c.b, c.expected != 0);
        EXPECT_EQ(c.a < c.b, c.expected < 0);
        EXPECT_EQ(c.a > c.b, c.expected > 0);
        EXPECT_EQ(c.a <= c.b, c.expected <= 0);
        EXPECT_EQ(c.a >= c.b, c.expected >= 0);
    }
}

TEST(Quad, TextFormAndConstruction)
{
    EXPECT_EQ(Quad().ToString(), "-1.-1.-1.-1");
    EXPECT_EQ(Quad(10, 0, 0, 9056).ToString(), "10.0.0.9056");
    EXPECT_EQ(Quad(INT_MIN, INT_MAX, 0, 7).ToString(), "-2147483648.2147483647.0.7");
    EXPECT_EQ(Quad::k_invalid.ToString(), "-1.-1.-1.-1");
    EXPECT_EQ(Quad::k_invalidValue, -1);

    // Unlike the text form, the four-number constructor stores negative components as given; one
    // of them is enough to make the value invalid.
    const Quad stored(0, -5, 0, 0);
    EXPECT_EQ(stored[1], -5);
    EXPECT_FALSE(stored.IsValid());

    const int32_t array[4] = {4, 3, 2, 1};
    const Quad fromArray(array);
    EXPECT_EQ(Values(fromArray), (std::array<int32_t, 4>{4, 3, 2, 1}));
    EXPECT_EQ(fromArray.Size(), 4);

    Quad copy(fromArray);
    EXPECT_EQ(copy, fromArray);
    Quad assigned;
    assigned = fromArray;
    EXPECT_EQ(assigned, fromArray);
    Quad moved(std::move(copy));
    EXPECT_EQ(moved, fromArray);

    Quad written;
    written[0] = 7;
    written[3] = 9;
    // Writing single components leaves the others at the -1 of a default value.
    EXPECT_EQ(Values(written), (std::array<int32_t, 4>{7, -1, -1, 9}));

    int32_t target[4] = {5, 5, 5, 5};
    // CopyTo answers its target, which lets it be used in an expression; a null target is answered
    // as null with nothing written.
    EXPECT_EQ(Quad(1, 2, 3, 4).CopyTo(target), target);
    EXPECT_EQ(target[3], 4);
    EXPECT_EQ(Quad(1, 2, 3, 4).CopyTo(nullptr), nullptr);
}

TEST(Quad, ClearAndIndexAssertions)
{
    TestSupport::AssertRecorder recorder;
    Quad q(1, 2, 3, 4);
    // 0 and -1 are the permitted fill values and pass silently.
    q.Clear(0);
    q.Clear(Quad::k_invalidValue);
    EXPECT_EQ(recorder.Count(), 0u);
    EXPECT_EQ(q, Quad());

    q.Clear(-2);
    EXPECT_TRUE(recorder.Saw("clearTo >= 0 || clearTo == k_invalidValue"));
    // The assertion only reports: the unsuitable value is still written to all four components.
    EXPECT_EQ(Values(q), (std::array<int32_t, 4>{-2, -2, -2, -2}));

    recorder.Clear();
    const Quad c(1, 2, 3, 4);
    (void)c[4];
    // Each bad index trips the check of its own side only, 4 the upper bound and -1 the lower.
    EXPECT_TRUE(recorder.Saw("index < Size()"));
    EXPECT_FALSE(recorder.Saw("index >= 0"));
    recorder.Clear();
    (void)c[-1];
    EXPECT_TRUE(recorder.Saw("index >= 0"));
    recorder.Clear();
    q[4] = 11; // the write stays within the four components
    EXPECT_TRUE(recorder.Saw("index < Size()"));
    EXPECT_EQ(c[3], 4);
}

} // namespace
