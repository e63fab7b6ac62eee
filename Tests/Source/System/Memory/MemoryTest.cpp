// Core heap: flags, interchange with the platform allocator, the global operators, the container
// allocator and the installed-memory query.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Kestrave/Sys/Allocator_STL.h"
#include "Support/AssertRecorder.h"
#include "System/Memory/Memory.h"

namespace {

namespace Memory = Kestrave::Memory;

// Compares byte by byte and stops at the first nonzero one. A size of 0 gives true without reading
// the block.
bool AllZero(const void* block, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

TEST(Memory, ZeroFillFlagGivesZeroedBlocks)
{
    constexpr uint32_t kSize = 4096;
    // Each value has bit 0 set, and the next test uses 0x0, 0x2 and 0x80, which lack it. Together
    // they pin zero filling to that bit alone, whatever other bits are set.
    for (uint32_t flags : {0x1u, 0x3u, 0x81u, 0xFFFFFFFFu}) {
        // Leave a dirty block behind so that a reused chunk would show through.
        void* dirty = malloc(kSize);
        memset(dirty, 0xAB, kSize);
        free(dirty);
        void* block = Memory::Allocate(kSize, flags, __FILE__, __LINE__, "test");
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(AllZero(block, kSize)) << "flags " << flags;
        Memory::Free(block, 0, __FILE__, __LINE__, "test");
    }
}

TEST(Memory, BlocksWithoutZeroFillAreUsableToTheirSize)
{
    TestSupport::AssertRecorder recorder;
    for (uint32_t flags : {0x0u, 0x2u, 0x80u}) {
        // A request for 0 bytes must still give a non-null block that can be freed, so callers can
        // treat null as failure at every size.
        for (uint32_t size : {0u, 1u, 17u, 4096u, 1u << 20}) {
            auto* block =
                static_cast<unsigned char*>(Memory::Allocate(size, flags, nullptr, 0, nullptr));
            ASSERT_NE(block, nullptr);
            // Writing the full requested size makes a block that is too short show up as an
            // overrun under AddressSanitizer.
            memset(block, 0x5A, size);
            free(block);
        }
    }
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Memory, CoreAndPlatformBlocksAreInterchangeable)
{
    void* core = Memory::Allocate(64, 0, __FILE__, __LINE__, "test");
    ASSERT_NE(core, nullptr);
    memset(core, 1, 64);
    free(core);

    void* platform = malloc(64);
    ASSERT_NE(platform, nullptr);
    Memory::Free(platform, 0, __FILE__, __LINE__, "test");

    // The address of a plain int stands in for the heap argument, so these overloads must work
    // without a real heap object behind it.
    int heap = 0;
    void* second = Memory::Allocate(&heap, 32, 0x1, __FILE__, __LINE__, "test");
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(AllZero(second, 32));
    Memory::Free(&heap, second, 0, __FILE__, __LINE__, "test");

    // Blocks from calloc must be accepted too, and the file and name arguments may be null.
    void* calloced = calloc(4, 8);
    Memory::Free(&heap, calloced, 0, nullptr, 0, nullptr);
}

TEST(Memory, NullBlocksAreIgnoredByFreeAndEveryDelete)
{
    TestSupport::AssertRecorder recorder;
    Memory::Free(nullptr, 0, __FILE__, __LINE__, "test");
    Memory::Free(&recorder, nullptr, 0, __FILE__, __LINE__, "test");
    ::operator delete(nullptr);
    ::operator delete[](nullptr);
    ::operator delete(nullptr, std::nothrow);
    ::operator delete[](nullptr, std::nothrow);
    ::operator delete(nullptr, size_t(16));
    ::operator delete[](nullptr, size_t(16));
    ::operator delete(nullptr, 0x1u, __FILE__, __LINE__, "test");
    ::operator delete[](nullptr, 0x1u, __FILE__, __LINE__, "test");
    EXPECT_EQ(recorder.Count(), 0u);
}

// The operators hand out core-heap blocks: under AddressSanitizer a mismatch between the
// allocator and the releasing function would be reported, so these only pass when the operators
// of the core heap are the ones linked in. The mixing is deliberate here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST(Memory, GlobalOperatorsUseTheCoreHeap)
{
    // Blocks from the operators are first released by the other functions; further down, malloc
    // blocks go through the operators, so both directions are covered.
    char* array = new char[100];
    memset(array, 7, 100);
    free(array);

    int* single = new int(5);
    Memory::Free(single, 0, __FILE__, __LINE__, "test");

    void* platform = malloc(24);
    ::operator delete(platform);
    platform = malloc(24);
    ::operator delete[](platform, std::nothrow);

    void* nothrowBlock = ::operator new(48, std::nothrow);
    ASSERT_NE(nothrowBlock, nullptr);
    free(nothrowBlock);

    // Bit 0 has the same zero-fill meaning here as in Allocate. The release below passes flags 0,
    // so the two flag values need not match.
    void* zeroed = ::operator new[](256, 0x1u, __FILE__, __LINE__, "test");
    ASSERT_NE(zeroed, nullptr);
    EXPECT_TRUE(AllZero(zeroed, 256));
    ::operator delete[](zeroed, 0u, __FILE__, __LINE__, "test");

    // A new-expression with the flag overload; the matching delete runs only if a constructor
    // throws, so the object goes back through the plain form.
    std::string* text = new (0u, __FILE__, __LINE__, "test") std::string("core heap");
    EXPECT_EQ(*text, "core heap");
    delete text;
}
#pragma GCC diagnostic pop

TEST(Memory, ReallocateKeepsContentsAndNullAllocates)
{
    TestSupport::AssertRecorder recorder;
    auto* block = static_cast<char*>(Memory::Reallocate(nullptr, 16));
    ASSERT_NE(block, nullptr);
    // The 16 bytes are 15 characters and the terminator, which lets the string comparison after
    // growing check the whole content.
    memcpy(block, "0123456789abcde", 16);
    block = static_cast<char*>(Memory::Reallocate(block, 1 << 16));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "0123456789abcde");
    // Shrinking to 8 bytes cuts off the terminator, so from here on the content is compared with
    // memcmp over 8 bytes; a string comparison would read past the kept data.
    block = static_cast<char*>(Memory::Reallocate(&recorder, block, 8));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memcmp(block, "01234567", 8), 0);
    block = static_cast<char*>(Memory::ReallocateRaw(block, 100000));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memcmp(block, "01234567", 8), 0);
    free(block);
    EXPECT_EQ(recorder.Count(), 0u);
}

// Shrinking to 0 bytes is not exhaustion: the result is still a block to free.
TEST(Memory, ReallocateToZeroIsNotOutOfMemory)
{
    TestSupport::AssertRecorder recorder;
    void* block = Memory::Allocate(32, 0, __FILE__, __LINE__, "test");
    block = Memory::Reallocate(block, 0);
    // The C library's realloc may free the block and return null for size 0. Passing that null on
    // would look like exhaustion to callers, so a real block has to come back.
    EXPECT_NE(block, nullptr);
    Memory::Free(block, 0, __FILE__, __LINE__, "test");
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Memory, ContainerAllocatorHoldsCharacterData)
{
    using CoreString = std::basic_string<char, std::char_traits<char>, Memory::AllocSTL<char>>;
    const char start[] = "container text that is longer than the small-string buffer";
    CoreString text(start);
    for (int i = 0; i < 100; ++i)
        text += "0123456789";
    // sizeof counts the terminator, hence the minus 1: 58 characters plus 100 times 10 gives 1058.
    EXPECT_EQ(text.size(), sizeof(start) - 1 + 1000);
    EXPECT_EQ(text.substr(0, 9), CoreString("container"));

    std::vector<char, Memory::AllocSTL<char>> bytes(text.begin(), text.end());
    // The range copied from the string has no terminator, and the comparison below needs one.
    bytes.push_back('\0');
    EXPECT_STREQ(bytes.data(), text.c_str());

    // Rebinding to other element types, as node-based containers do.
    std::vector<int64_t, Memory::AllocSTL<int64_t>> numbers;
    for (int64_t i = 0; i < 1000; ++i)
        numbers.push_back(i * i);
    // The last element is 999 * 999 = 998001; it and its predecessors went in through repeated
    // growth of the vector.
    EXPECT_EQ(numbers[999], 998001);
    // Allocators must compare equal across element types, since containers rely on equality to
    // release a block through another instance.
    EXPECT_TRUE(Memory::AllocSTL<char>() == Memory::AllocSTL<int>());
}

uint64_t PagesTimesPageSize()
{
    return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
           static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(Memory, PhysicalMemoryIsTheInstalledSize)
{
    TestSupport::AssertRecorder recorder;
    // Rounding to 1 changes nothing, so this is the unrounded size.
    uint64_t exact = Memory::GetPhysicalMemory(1);
    uint64_t pages = PagesTimesPageSize();
    ASSERT_GT(exact, 0u);
    // The page count is the installed size cut to whole pages.
    EXPECT_GE(exact, pages);
    EXPECT_LT(exact, pages + static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));

    // Zero passes the power-of-two check, because 0 & (0 - 1) is 0, and its mask ~0 + 1 is also 0,
    // so the result is 0 without an assertion.
    EXPECT_EQ(Memory::GetPhysicalMemory(0), 0u);

    // Rounding goes up to whole mebibytes: 0x100001 bytes would become 0x200000, while an exact
    // multiple stays as it is. The result is therefore less than one mebibyte above the exact
    // size.
    uint64_t mebibytes = Memory::GetPhysicalMemory(0x100000);
    EXPECT_EQ(mebibytes % 0x100000, 0u);
    EXPECT_GE(mebibytes, exact);
    EXPECT_LT(mebibytes, exact + 0x100000);
    EXPECT_EQ(Memory::GetPhysicalMemory(uint64_t(1) << 63), exact == 0 ? 0 : uint64_t(1) << 63);
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Memory, RoundingThatIsNotAPowerOfTwoIsAnAssertion)
{
    uint64_t exact = Memory::GetPhysicalMemory(1);
    // Each value has two bits set, so the check leaves a nonzero rest: 3 & 2 is 2, and 0x180000 &
    // 0x17FFFF is 0x100000.
    for (uint64_t roundTo : {uint64_t(3), uint64_t(0x180000), uint64_t(0x100001)}) {
        TestSupport::AssertRecorder recorder;
        uint64_t rounded = Memory::GetPhysicalMemory(roundTo);
        ASSERT_EQ(recorder.Count(), 1u) << roundTo;
        EXPECT_TRUE(recorder.Saw("(roundTo & (roundTo - 1)) == 0", "")) << roundTo;
        // The rounding is still computed with the given value.
        EXPECT_EQ(rounded, (exact + roundTo - 1) & (~roundTo + 1)) << roundTo;
    }
}

TEST(Memory, ErrorPrintfWritesTheFormattedTextToStderr)
{
    testing::internal::CaptureStderr();
    Memory::ErrorPrintf("%s=%d", "value", 42);
    // This number does not fit in 32 bits, so the arguments must be passed on at full width. The
    // two calls also join up without an added line break.
    Memory::ErrorPrintf(" %lld", -5000000000LL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "value=42 -5000000000");

    const std::string longText(6000, 'z');
    testing::internal::CaptureStderr();
    Memory::ErrorPrintf("%s", longText.c_str());
    // Text beyond 4095 characters is dropped: of the 6000 written, the last 1905 do not appear.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), longText.substr(0, 4095));
}

} // namespace
