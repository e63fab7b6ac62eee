// Container functors: null ordering, equality, FNV-1a values, and their use in standard containers.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "System/String/StringFunctors.h"

namespace {

namespace U = Kestrave::Util;

// A bare nullptr does not say whether a string or a pointer to a string is meant, and the functors
// are called with both. This constant fixes the type, and its address serves as a valid pointer to
// a null string.
const char* const kNull = nullptr;

TEST(String, StrLessOrdersNullFirst)
{
    const U::StrLess less;
    const U::StrLessNoCase lessNoCase;
    const char* a = "a";
    EXPECT_FALSE(less(kNull, kNull));
    EXPECT_TRUE(less(kNull, ""));
    EXPECT_FALSE(less("", kNull));
    EXPECT_FALSE(less(a, a));
    EXPECT_TRUE(less("a", "b"));
    EXPECT_FALSE(less("b", "a"));
    // Byte order puts 'B' (0x42) before 'a' (0x61). Ignoring case reverses the result, as the next
    // two checks show.
    EXPECT_TRUE(less("B", "a"));
    EXPECT_FALSE(lessNoCase("B", "a"));
    EXPECT_TRUE(lessNoCase("a", "B"));
    // Neither spelling is less than the other, which is how an ordered container recognises two
    // keys as the same one.
    EXPECT_FALSE(lessNoCase("ABC", "abc"));
    EXPECT_FALSE(lessNoCase("abc", "ABC"));
    EXPECT_TRUE(lessNoCase(kNull, "a"));
    EXPECT_FALSE(lessNoCase(kNull, kNull));

    // Pointers to strings: a null pointer stands for a null string.
    const char* const* nullRef = nullptr;
    EXPECT_TRUE(less(nullRef, &a));
    EXPECT_FALSE(less(&a, nullRef));
    // Here the outer pointer is valid and the string it points to is null. It must order like
    // nullRef, where the outer pointer itself is null.
    EXPECT_TRUE(less(&kNull, &a));
    const char* b = "b";
    EXPECT_TRUE(less(&a, &b));
    EXPECT_FALSE(lessNoCase(&b, &a));

    EXPECT_TRUE(less(std::string("a"), std::string("b")));
    EXPECT_FALSE(less(std::string("a"), std::string("a")));
    EXPECT_FALSE(lessNoCase(std::string("A"), std::string("a")));
}

TEST(String, StrEqualFollowsEqual)
{
    const U::StrEqual equal;
    const U::StrEqualNoCase equalNoCase;
    // Null is not equal even to itself here, although StrLess treats two nulls as equivalent. A
    // null key therefore matches nothing in a hash container that uses this functor.
    EXPECT_FALSE(equal(kNull, kNull));
    EXPECT_FALSE(equal(kNull, ""));
    EXPECT_TRUE(equal("", ""));
    EXPECT_TRUE(equal("abc", "abc"));
    EXPECT_FALSE(equal("abc", "ABC"));
    EXPECT_TRUE(equalNoCase("abc", "ABC"));
    EXPECT_FALSE(equalNoCase(kNull, kNull));
    const char* a = "Key";
    const char* b = "key";
    EXPECT_FALSE(equal(&a, &b));
    EXPECT_TRUE(equalNoCase(&a, &b));
    EXPECT_FALSE(equal(&kNull, &kNull));
    EXPECT_TRUE(equal(std::string("x"), std::string("x")));
    EXPECT_TRUE(equalNoCase(std::string("X"), std::string("x")));
}

TEST(String, StrHashIsFnv1a)
{
    const U::StrHash hash;
    const U::StrHashNoCase hashNoCase;
    // This is the 32-bit FNV-1a starting value. Null and "" have no bytes to mix in, so both
    // return it unchanged.
    EXPECT_EQ(hash(kNull), 0x811c9dc5u);
    EXPECT_EQ(hash(""), 0x811c9dc5u);
    EXPECT_EQ(hash("a"), 0xe40c292cu);
    EXPECT_EQ(hash("foobar"), 0xbf9cf968u);
    EXPECT_EQ(hashNoCase(kNull), 0x811c9dc5u);
    // Folding goes to upper case. A fold to lower case would still pass the next check but fail
    // this one.
    EXPECT_EQ(hashNoCase("foobar"), hash("FOOBAR"));
    EXPECT_EQ(hashNoCase("FooBar"), hashNoCase("fOObAR"));
    EXPECT_NE(hash("FooBar"), hash("foobar"));
    // High bytes hash as unsigned values.
    EXPECT_EQ(hash("\xFF"), (0x811c9dc5u ^ 0xFFu) * 16777619u);

    const char* text = "foobar";
    const char* const* nullRef = nullptr;
    EXPECT_EQ(hash(&text), 0xbf9cf968u);
    EXPECT_EQ(hash(nullRef), 0x811c9dc5u);
    EXPECT_EQ(hash(std::string("foobar")), 0xbf9cf968u);
    // A standard string counts up to its first 0 byte.
    EXPECT_EQ(hash(std::string("foobar\0tail", 11)), 0xbf9cf968u);
    EXPECT_EQ(hashNoCase(std::string("FOOBAR")), hash("FOOBAR"));
}

TEST(String, PtrHashIsThePointer)
{
    const U::PtrHash hash;
    int value = 0;
    EXPECT_EQ(hash(&value), reinterpret_cast<uintptr_t>(&value));
    EXPECT_EQ(hash(nullptr), 0u);
    const char* text = "a";
    EXPECT_EQ(hash(text), reinterpret_cast<uintptr_t>(text));
    std::string s = "abc";
    // A standard string is hashed by the address of its characters, so two strings with equal text
    // normally hash differently.
    EXPECT_EQ(hash(s), reinterpret_cast<uintptr_t>(s.c_str()));
}

TEST(String, FunctorsWorkInContainers)
{
    // Keys are compared by contents, not by address.
    std::string k1 = "beta";
    // Equal text in a second buffer makes the later assignment overwrite 2 with 22 instead of
    // adding a fourth key. The map stores bare pointers, so both strings are declared before it
    // and outlive it.
    std::string k2 = "beta";
    std::map<const char*, int, U::StrLess> ordered;
    ordered["gamma"] = 3;
    ordered[k1.c_str()] = 2;
    ordered["alpha"] = 1;
    ordered[k2.c_str()] = 22;
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_STREQ(ordered.begin()->first, "alpha");
    EXPECT_EQ(ordered["beta"], 22);

    std::set<std::string, U::StrLessNoCase> names = {"b", "A", "a", "B", "c"};
    EXPECT_EQ(names.size(), 3u);

    // StrHash and StrEqual belong together: keys that compare equal must also hash equal, or a
    // lookup could search the wrong bucket.
    std::unordered_map<const char*, int, U::StrHash, U::StrEqual> hashed;
    hashed[k1.c_str()] = 5;
    EXPECT_EQ(hashed.count("beta"), 1u);
    EXPECT_EQ(hashed.count("Beta"), 0u);

    std::unordered_set<std::string, U::StrHashNoCase, U::StrEqualNoCase> folded = {"Path", "PATH",
                                                                                   "path"};
    EXPECT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded.count("pAtH"), 1u);

    int a = 1;
    int b = 2;
    // Identity is the address, so the repeated &a is dropped and two entries remain.
    std::unordered_set<const void*, U::PtrHash> identities = {&a, &b, &a};
    EXPECT_EQ(identities.size(), 2u);
}

} // namespace
