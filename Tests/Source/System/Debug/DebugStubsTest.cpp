// Call-stack services of this platform: a fixed text and cleared out-parameters.
#include <gtest/gtest.h>

#include <cstdlib>

#include "System/Debug/DebugStubs.h"

namespace {

// The out-parameters hold non-zero values before each call, so a zero or an empty string
// afterwards proves that the call wrote it. The calls with null out-parameters must simply return.
TEST(Assert, CallStackServicesAreEmpty)
{
    char* text = Kestrave::Debug::GetStackText();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "no stack");
    // The text is a heap copy owned by the caller, released with free and not with delete.
    free(text);

    void* frames[4] = {};
    int32_t count = 7;
    Kestrave::Debug::CaptureStack(nullptr, frames, &count);
    EXPECT_EQ(count, 0);
    Kestrave::Debug::CaptureStack(nullptr, nullptr, nullptr);

    char module[8] = "module", symbol[8] = "symbol";
    int32_t moduleOffset = 5, symbolOffset = 6;
    Kestrave::Debug::DescribeAddress(&count, module, sizeof(module), &moduleOffset, symbol,
                                     sizeof(symbol), &symbolOffset);
    EXPECT_STREQ(module, "");
    EXPECT_STREQ(symbol, "");
    EXPECT_EQ(moduleOffset, 0);
    EXPECT_EQ(symbolOffset, 0);
    Kestrave::Debug::DescribeAddress(nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
}

} // namespace
