// Exhaustion of the core heap, provoked in a child process whose AddressSanitizer allocator
// refuses requests above 64 MiB and answers them with null.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "Kestrave/Sys/Allocator_STL.h"
#include "System/Debug/Assert.h"
#include "System/Memory/Memory.h"

namespace {

namespace Memory = Kestrave::Memory;

// Above the child's allocation limit but within the heap's 32-bit sizes.
constexpr uint32_t kTooLarge = 128u << 20;
// 4 GiB and more: cut to 32 bits this would be a 16-byte request that succeeds.
constexpr size_t kBeyond32Bits = (size_t(1) << 32) + 16;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocationLimitAvailable = true;
#else
constexpr bool kAllocationLimitAvailable = false;
#endif

// Sets the allocator options that death-test children start with; puts the old value back.
class ChildAllocationLimit
{
public:
    ChildAllocationLimit()
    {
        const char* previous = getenv("ASAN_OPTIONS");
        m_HadPrevious = previous != nullptr;
        if (m_HadPrevious)
            m_Previous = previous;
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1:max_allocation_size_mb=64", 1);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    ~ChildAllocationLimit()
    {
        if (m_HadPrevious)
            setenv("ASAN_OPTIONS", m_Previous.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

private:
    bool m_HadPrevious = false;
    std::string m_Previous;
};

// Child-side handler: leaves a marker with the reporting file's name on stderr and returns, as the
// dispatch does without a terminating handler.
void MarkerHandler(const char* expression, const char* message, const char* sourceFile, int32_t)
{
    const char* slash = sourceFile ? strrchr(sourceFile, '/') : nullptr;
    fprintf(stderr, "[handler] %s / %s @ %s\n", expression, message,
            slash ? slash + 1 : sourceFile);
    fflush(stderr);
}

// Runs the request in a child with the marker handler, or with no handler at all; the child
// reports what came back.
[[noreturn]] void RunInChild(const std::function<void*()>& request, bool installHandler)
{
    Kestrave::Debug::SetAssertHandler(installHandler ? &MarkerHandler : nullptr);
    void* block = request();
    fprintf(stderr, "[result] %s\n", block == nullptr ? "null" : "block");
    fflush(stderr);
    _exit(0);
}

struct Request
{
    const char* what;
    std::function<void*()> call;
};

// Every exhaustion is reported from the heap's own module, wherever the request was made.
const char kAssertionMarker[] = "\\[handler\\] block != NULL / Out of memory @ Memory\\.cpp\n";

TEST(Memory, ExhaustionFailsTheAssertionAndReturnsNull)
{
    if (!kAllocationLimitAvailable)
        GTEST_SKIP() << "needs the AddressSanitizer allocation limit";
    ChildAllocationLimit limit;
    const std::vector<Request> requests = {
        {"Allocate", [] { return Memory::Allocate(kTooLarge, 0, __FILE__, __LINE__, "t"); }},
        {"Allocate zero-filled",
         [] { return Memory::Allocate(kTooLarge, 0x3, __FILE__, __LINE__, "t"); }},
        {"Allocate, second entry",
         [] { return Memory::Allocate(nullptr, 0xFFFFFFFFu, 0, __FILE__, __LINE__, "t"); }},
        {"Reallocate", [] { return Memory::Reallocate(nullptr, kTooLarge); }},
        {"Reallocate, second entry",
         [] { return Memory::Reallocate(nullptr, nullptr, kTooLarge); }},
        {"nothrow new", [] { return ::operator new(kTooLarge, std::nothrow); }},
        {"nothrow new[]", [] { return ::operator new[](kTooLarge, std::nothrow); }},
        {"nothrow new of 4 GiB and more",
         [] { return ::operator new(kBeyond32Bits, std::nothrow); }},
    };
    for (const Request& request : requests) {
        EXPECT_EXIT(RunInChild(request.call, true), ::testing::ExitedWithCode(0),
                    std::string(kAssertionMarker) + ".*\\[result\\] null")
            << request.what;
    }
}

TEST(Memory, ThrowingNewAbortsWhenTheAssertionReturns)
{
    if (!kAllocationLimitAvailable)
        GTEST_SKIP() << "needs the AddressSanitizer allocation limit";
    ChildAllocationLimit limit;
    const std::vector<Request> requests = {
        {"new", [] { return ::operator new(kTooLarge); }},
        {"new[]", [] { return ::operator new[](kTooLarge); }},
        {"new with flags",
         [] { return ::operator new(kTooLarge, 0x1u, __FILE__, int32_t(__LINE__), "t"); }},
        {"new[] with flags",
         [] { return ::operator new[](kTooLarge, 0u, __FILE__, int32_t(__LINE__), "t"); }},
        {"new of 4 GiB and more", [] { return ::operator new(kBeyond32Bits); }},
        {"new[] of 4 GiB and more", [] { return ::operator new[](kBeyond32Bits); }},
        {"container allocator",
         [] {
             std::vector<char, Memory::AllocSTL<char>> bytes;
             bytes.reserve(kTooLarge);
             return static_cast<void*>(bytes.data());
         }},
        {"container allocator, 4 GiB and more",
         [] {
             std::vector<char, Memory::AllocSTL<char>> bytes;
             bytes.reserve(kBeyond32Bits);
             return static_cast<void*>(bytes.data());
         }},
    };
    for (const Request& request : requests) {
        EXPECT_EXIT(RunInChild(request.call, true), ::testing::KilledBySignal(SIGABRT),
                    kAssertionMarker)
            << request.what;
    }
    // Without a handler the assertion does nothing, and new still never returns null.
    EXPECT_EXIT(RunInChild([] { return ::operator new(kTooLarge); }, false),
                ::testing::KilledBySignal(SIGABRT), "");
}

TEST(Memory, RawReallocateReturnsNullWithoutAssertion)
{
    if (!kAllocationLimitAvailable)
        GTEST_SKIP() << "needs the AddressSanitizer allocation limit";
    ChildAllocationLimit limit;
    EXPECT_EXIT(
        RunInChild([] { return Memory::ReallocateRaw(nullptr, uint64_t(kTooLarge)); }, true),
        ::testing::ExitedWithCode(0), "^[^[]*\\[result\\] null");
}

// A program's own out-of-memory handler: says so and ends the child with a status of its own.
[[noreturn]] void EndingHandler()
{
    fprintf(stderr, "[out of memory handler]\n");
    fflush(stderr);
    _exit(7);
}

// With a handler set, exhaustion ends through it wherever the request was made, before the
// assertion; once it is taken away the assertion is back.
TEST(Memory, AnOutOfMemoryHandlerEndsInsteadOfTheAssertion)
{
    if (!kAllocationLimitAvailable)
        GTEST_SKIP() << "needs the AddressSanitizer allocation limit";
    ChildAllocationLimit limit;
    const std::vector<Request> requests = {
        {"Allocate", [] { return Memory::Allocate(kTooLarge, 0, __FILE__, __LINE__, "t"); }},
        {"Reallocate", [] { return Memory::Reallocate(nullptr, kTooLarge); }},
        {"new", [] { return ::operator new(kTooLarge); }},
        {"nothrow new of 4 GiB and more",
         [] { return ::operator new(kBeyond32Bits, std::nothrow); }},
    };
    for (const Request& request : requests) {
        EXPECT_EXIT(
            {
                Memory::SetOutOfMemoryHandler(EndingHandler);
                RunInChild(request.call, true);
            },
            ::testing::ExitedWithCode(7), "^[^[]*\\[out of memory handler\\]\n$")
            << request.what;
    }
    EXPECT_EXIT(
        {
            Memory::SetOutOfMemoryHandler(EndingHandler);
            EXPECT_EQ(Memory::SetOutOfMemoryHandler(nullptr), &EndingHandler);
            RunInChild([] { return Memory::Allocate(kTooLarge, 0, __FILE__, __LINE__, "t"); },
                       true);
        },
        ::testing::ExitedWithCode(0), std::string(kAssertionMarker) + ".*\\[result\\] null");
}

} // namespace
