// Tests of the loader stand-in: the image list, ELF facts, version numbers from file names and
// symbol lookups.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "Platform/Dyld/Images.h"
#include "Platform/Dyld/Symbols.h"
#include "QuaverTestSupport.h"

using namespace Platform::Dyld;
using QuaverTest::ReadLink;
using QuaverTest::RealPath;

namespace QuaverDyldTestWithAQuiteLongNamespaceNameSoThatTheMangledNameOfItsFunctionGrowsLong {
namespace AndASecondNamespaceLevelThatAddsToTheLengthOfTheSymbolNameBeyondTwoHundredFiftySix {
namespace AndAThirdLevelBecauseTheFirstTwoWereNotQuiteEnoughForAMangledNameOfThreeHundredCharacters {
// The namespaces exist only to push the mangled name past 256 characters, which the symbol test
// asserts before relying on it. Default visibility lets the symbol be exported, and noinline keeps
// a real function body.
__attribute__((noinline, visibility("default"))) int FunctionWithALongMangledName(int value)
{
    // The empty asm statement counts as a side effect, so the compiler cannot treat the function
    // as pure and drop calls to it.
    asm volatile("");
    return value - 1;
}
} // namespace
  // AndAThirdLevelBecauseTheFirstTwoWereNotQuiteEnoughForAMangledNameOfThreeHundredCharacters
} // namespace AndASecondNamespaceLevelThatAddsToTheLengthOfTheSymbolNameBeyondTwoHundredFiftySix
} // namespace QuaverDyldTestWithAQuiteLongNamespaceNameSoThatTheMangledNameOfItsFunctionGrowsLong

// C linkage keeps the symbol name unmangled, so the tests can look it up by the literal text.
extern "C" __attribute__((noinline, visibility("default"))) int quaver_test_dyld_exported(int value)
{
    asm volatile("");
    return value + 2;
}

namespace {

// Walks the image list and compares full paths, so callers pass a path with links already
// resolved. After a false result, facts may hold some other image that was tried on the way and
// must not be used.
bool FindImageByPath(const std::string& path, ImageFacts* facts)
{
    const uint32_t count = ImageCount();
    for (uint32_t i = 0; i < count; ++i) {
        char buffer[4096];
        if (ImageAt(i, facts) && ImagePath(*facts, buffer, sizeof(buffer)) && path == buffer) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(DyldStandIn, ImageListStartsWithTheProgram)
{
    const uint32_t count = ImageCount();
    ASSERT_GT(count, 2u);
    ImageFacts program;
    ASSERT_TRUE(ImageAt(0, &program));
    EXPECT_EQ(program.index, 0u);
    EXPECT_TRUE(program.isMainProgram);
    // The loader gives the main program an empty name, so its path has to come from elsewhere and
    // is compared with the link in /proc.
    EXPECT_STREQ(program.loaderName, "");
    char path[4096];
    ASSERT_TRUE(ImagePath(program, path, sizeof(path)));
    EXPECT_EQ(ReadLink("/proc/self/exe"), path);
    // The load address is the ELF header.
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(program.loadAddress), "\177ELF", 4), 0);

    ImageFacts last;
    // Valid indexes run from 0 to count - 1, and an index equal to the count is refused.
    EXPECT_TRUE(ImageAt(count - 1, &last));
    EXPECT_FALSE(ImageAt(count, &last));
    for (uint32_t i = 1; i < count; ++i) {
        ImageFacts image;
        ASSERT_TRUE(ImageAt(i, &image));
        EXPECT_FALSE(image.isMainProgram) << i;
    }

    // A path that does not fit is cut to seven characters plus the terminator, and the call still
    // returns true. Success therefore does not mean that the path is complete.
    char small[8];
    ASSERT_TRUE(ImagePath(program, small, sizeof(small)));
    EXPECT_EQ(strlen(small), 7u);
}

TEST(DyldStandIn, BuildIdsOfFixtures)
{
    // Both handles stay open until the end of the test, because the image list entries and the
    // function address are valid only while the libraries are loaded.
    void* withId = dlopen(QUAVER_FIXTURE_BUILDID, RTLD_NOW);
    void* withoutId = dlopen(QUAVER_FIXTURE_NOBUILDID, RTLD_NOW);
    ASSERT_NE(withId, nullptr);
    ASSERT_NE(withoutId, nullptr);

    ImageFacts image;
    ASSERT_TRUE(FindImageByPath(RealPath(QUAVER_FIXTURE_BUILDID), &image));
    const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(memcmp(image.uuid, expected, 16), 0);
    // The function lies in the text, which starts at the ELF header.
    const uint64_t function =
        reinterpret_cast<uint64_t>(dlsym(withId, "quaver_fixture_buildid_value"));
    EXPECT_GT(function, image.loadAddress);
    EXPECT_LT(function, image.loadAddress + image.textSize);
    ImageFacts holder;
    ASSERT_TRUE(ImageContaining(function, &holder));
    // The lookup by address must arrive at the same list entry as the lookup by path.
    EXPECT_EQ(holder.index, image.index);

    ASSERT_TRUE(FindImageByPath(RealPath(QUAVER_FIXTURE_NOBUILDID), &image));
    // An image without a build id reports sixteen zero bytes, and the lookup of the image itself
    // still succeeds.
    const uint8_t zeros[16] = {};
    EXPECT_EQ(memcmp(image.uuid, zeros, 16), 0);

    // The C library has a build id of its own.
    SymbolFacts getpidSymbol;
    ASSERT_TRUE(FindProcessSymbol("getpid", &getpidSymbol));
    ASSERT_TRUE(ImageContaining(getpidSymbol.start, &image));
    EXPECT_NE(memcmp(image.uuid, zeros, 16), 0);

    dlclose(withId);
    dlclose(withoutId);
}

TEST(DyldStandIn, VersionFromFileName)
{
    // The version packs three numbers as major << 16, minor << 8 and patch, so 6.0.30 becomes
    // 0x06001E, and absent parts count as zero. Oversized parts are masked: 70000 keeps 0x1170 and
    // 300 keeps 0x2C, which gives 0x11702C01. Empty parts, letters or a fourth number make the
    // whole result 0, the same as for a name with no version.
    const struct
    {
        const char* name;
        uint32_t version;
    } cases[] = {
        {"libfoo.so.1.2.3", 0x010203},
        {"libstdc++.so.6.0.30", 0x06001E},
        {"libc.so.6", 0x060000},
        {"libfoo.so.2.5", 0x020500},
        {"libfoo.so.70000.300.1", ((70000u & 0xFFFF) << 16) | ((300u & 0xFF) << 8) | 1},
        {"libfoo.so", 0},
        {"libfoo.so.", 0},
        {"libfoo.so.1.2.3.4", 0},
        {"libfoo.so.1a", 0},
        {"libfoo.so.1..2", 0},
        {"prog", 0},
        {"libfoo.so.1.so.4", 0x040000}, // the last ".so." starts the suffix
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VersionFromFileName(c.name), c.version)
            << (c.name != nullptr ? c.name : "(null)");
    }
}

TEST(DyldStandIn, SymbolsByName)
{
    ImageFacts program;
    ASSERT_TRUE(ImageAt(0, &program));
    SymbolFacts symbol;
    ASSERT_TRUE(FindImageSymbol(program, "quaver_test_dyld_exported", &symbol));
    EXPECT_EQ(symbol.start, reinterpret_cast<uint64_t>(&quaver_test_dyld_exported));
    EXPECT_GT(symbol.size, 0u);
    EXPECT_STREQ(symbol.name, "quaver_test_dyld_exported");

    // A name longer than the comparison's piece size.
    Dl_info info;
    using namespace QuaverDyldTestWithAQuiteLongNamespaceNameSoThatTheMangledNameOfItsFunctionGrowsLong::
        AndASecondNamespaceLevelThatAddsToTheLengthOfTheSymbolNameBeyondTwoHundredFiftySix::
            AndAThirdLevelBecauseTheFirstTwoWereNotQuiteEnoughForAMangledNameOfThreeHundredCharacters;
    const void* longFunction = reinterpret_cast<const void*>(&FunctionWithALongMangledName);
    // Asking the loader for the name avoids spelling out the mangled form, which depends on the
    // compiler's naming rules.
    ASSERT_NE(dladdr(longFunction, &info), 0);
    ASSERT_NE(info.dli_sname, nullptr);
    ASSERT_GT(strlen(info.dli_sname), 256u);
    ASSERT_TRUE(FindImageSymbol(program, info.dli_sname, &symbol));
    EXPECT_EQ(symbol.start, reinterpret_cast<uint64_t>(longFunction));
    std::string shorter(info.dli_sname);
    // Without its last character the name is still a prefix of the real symbol, with more than 255
    // characters in agreement. The lookup must compare up to the terminator and refuse it.
    shorter.pop_back();
    EXPECT_FALSE(FindImageSymbol(program, shorter.c_str(), &symbol));

    // An imported function is no definition of the program; the process finds the C library's.
    EXPECT_FALSE(FindImageSymbol(program, "getpid", &symbol));
    ASSERT_TRUE(FindProcessSymbol("getpid", &symbol));
    EXPECT_EQ(symbol.start, reinterpret_cast<uint64_t>(dlsym(RTLD_DEFAULT, "getpid")));
    EXPECT_FALSE(FindProcessSymbol("quaver_test_no_such_symbol", &symbol));
    // Empty and null names are refused, not matched against symbol table entries that have no
    // name.
    EXPECT_FALSE(FindProcessSymbol("", &symbol));
    EXPECT_FALSE(FindProcessSymbol(nullptr, &symbol));
}

TEST(DyldStandIn, SymbolsOfTheVdso)
{
    // The vDSO's dynamic section is left image-relative by the loader.
    const uint64_t vdso = getauxval(AT_SYSINFO_EHDR);
    // getauxval returns 0 when the kernel supplied no such entry. Otherwise the value is the
    // address of the vDSO's ELF header, which is why it must equal the load address below.
    if (vdso == 0) {
        GTEST_SKIP() << "no vDSO";
    }
    ImageFacts image;
    ASSERT_TRUE(ImageContaining(vdso, &image));
    EXPECT_EQ(image.loadAddress, vdso);
    char path[256];
    ASSERT_TRUE(ImagePath(image, path, sizeof(path)));
    // The vDSO has no file on disk, so the name given by the loader serves as its path.
    EXPECT_STREQ(path, image.loaderName);
    SymbolFacts symbol;
    ASSERT_TRUE(FindImageSymbol(image, "__vdso_clock_gettime", &symbol));
    EXPECT_GT(symbol.start, image.loadAddress);
    EXPECT_LT(symbol.start, image.loadAddress + image.textSize);
}

TEST(DyldStandIn, NearestSymbol)
{
    const uint64_t function = reinterpret_cast<uint64_t>(&quaver_test_dyld_exported);
    SymbolFacts symbol;
    // An address two bytes into the function must resolve to the function's start, and the size
    // check below confirms that the offset lies inside it.
    ASSERT_TRUE(NearestSymbol(function + 2, &symbol));
    EXPECT_STREQ(symbol.name, "quaver_test_dyld_exported");
    EXPECT_EQ(symbol.start, function);
    EXPECT_GT(symbol.size, 2u);
    // The C library's functions: the symbol the loader's own lookup gives.
    const uint64_t library = reinterpret_cast<uint64_t>(dlsym(RTLD_DEFAULT, "getpid"));
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<const void*>(library + 1), &info), 0);
    ASSERT_TRUE(NearestSymbol(library + 1, &symbol));
    // The expected start comes from dladdr for the same address, so both lookups have to settle on
    // the same symbol start.
    EXPECT_EQ(symbol.start, reinterpret_cast<uint64_t>(info.dli_saddr));

    // A fresh anonymous page is a mapped address that belongs to no image, so both the symbol and
    // the image lookup must fail on it. It stays mapped until both are done, so nothing else can
    // be loaded there meanwhile.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_FALSE(NearestSymbol(reinterpret_cast<uint64_t>(page), &symbol));
    ImageFacts image;
    EXPECT_FALSE(ImageContaining(reinterpret_cast<uint64_t>(page), &image));
    munmap(page, 4096);
    // The address is one that resolved above, so the failure comes from the null output alone.
    EXPECT_FALSE(NearestSymbol(function, nullptr));
}
