// User defaults from the environment: which values make a switch true.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Defaults/Defaults.h"

namespace {

// Checks which environment values switch a default on, and that the exception handler switch
// follows its own variable. The tests change the environment of the whole process, so each one
// undoes its change at the end: this name is removed, the switch's variable gets its earlier state
// back.
constexpr char kName[] = "VELLICOR_TEST_DEFAULT";

TEST(Defaults, SwitchValues)
{
    // In these cases the first character decides: Y, T or a digit from 1 to 9 gives true, in
    // either case of letters. A leading space or minus sign gives false, as does "on".
    const struct
    {
        const char* value;
        bool expected;
    } cases[] = {
        {"YES", true}, {"yes", true},    {"Y", true},     {"true", true}, {"TRUE", true},
        {"t", true},   {"1", true},      {"9", true},     {"42", true},   {"NO", false},
        {"no", false}, {"false", false}, {"0", false},    {"", false},    {" YES", false},
        {"-1", false}, {"on", false},    {"Nope", false},
    };
    for (const auto& entry : cases) {
        setenv(kName, entry.value, 1);
        EXPECT_EQ(Platform::Defaults::GetBool(kName), entry.expected) << '"' << entry.value << '"';
    }
    unsetenv(kName);
    EXPECT_FALSE(Platform::Defaults::GetBool(kName));
    EXPECT_FALSE(Platform::Defaults::GetBool(nullptr));
    EXPECT_FALSE(Platform::Defaults::GetBool(""));
}

TEST(Defaults, ExceptionHandlerSwitchReadsItsVariable)
{
    const char* saved = getenv(Platform::Defaults::kDisableExceptionHandler);
    // Copied because the setenv calls below may overwrite or move the text that saved points to.
    // Afterwards saved only tells whether the variable existed.
    const std::string previous = saved != nullptr ? saved : "";
    setenv(Platform::Defaults::kDisableExceptionHandler, "YES", 1);
    EXPECT_TRUE(Platform::Defaults::IsExceptionHandlerDisabled());
    setenv(Platform::Defaults::kDisableExceptionHandler, "0", 1);
    EXPECT_FALSE(Platform::Defaults::IsExceptionHandlerDisabled());
    if (saved != nullptr)
        setenv(Platform::Defaults::kDisableExceptionHandler, previous.c_str(), 1);
    else
        unsetenv(Platform::Defaults::kDisableExceptionHandler);
}

} // namespace
