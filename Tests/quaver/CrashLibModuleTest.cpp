// Tests of the crash library's module listing, symbol resolution, demangling, symbol lookup by
// name and the symbol and module line formats.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Dyld/Images.h"
#include "QuaverTestSupport.h"
#include "quaver/DebugHelp.h"

using quaver::dbghelp_module;
using quaver::dbghelp_symbol;
using namespace QuaverTest;

namespace QuaverModuleTest {
// The loader can name this function only if it appears in the dynamic symbol table, hence the
// default visibility. The noinline attribute keeps one real body, whose address the listing,
// symbol and relative-address tests take.
__attribute__((noinline, visibility("default"))) int NamedFunction(int value)
{
    asm volatile("");
    return value + 1;
}
} // namespace QuaverModuleTest

namespace {

// Not exported: the loader has no symbol for it.
__attribute__((noinline)) int HiddenFunction(int value)
{
    asm volatile("");
    return value * 3;
}

// The context must be the address of a vector of dbghelp_module. The record is copied, so the
// tests can go on using it after the enumeration has returned, without relying on how long the
// library keeps its own.
void CollectModule(void* context, const dbghelp_module* module)
{
    static_cast<std::vector<dbghelp_module>*>(context)->push_back(*module);
}

std::vector<dbghelp_module> AllModules()
{
    std::vector<dbghelp_module> modules;
    // A null index list with count 0 asks for the whole listing; EnumerationOfChosenIndices passes
    // a real list instead.
    quaver::dbghelp_enum_modules(CollectModule, &modules, nullptr, 0);
    return modules;
}

// The result points into the caller's vector, so it lasts only as long as that vector stays alive
// and unchanged. The comparison is exact text, which is why callers first resolve fixture paths
// with RealPath. Null means no match, and callers assert on that before reading a field.
const dbghelp_module* ModuleWithPath(const std::vector<dbghelp_module>& modules,
                                     const std::string& path)
{
    for (const dbghelp_module& module : modules) {
        if (path == module.path) {
            return &module;
        }
    }
    return nullptr;
}

// Used where the path differs between systems, as it does for the C library. If two images share
// an identifier, the first one in vector order is returned.
const dbghelp_module* ModuleWithIdentifier(const std::vector<dbghelp_module>& modules,
                                           const std::string& identifier)
{
    for (const dbghelp_module& module : modules) {
        if (identifier == module.identifier) {
            return &module;
        }
    }
    return nullptr;
}

// The fixture shared objects, loaded once for the whole test program and kept loaded.
struct Fixtures
{
    void* withId;
    void* withoutId;
};

const Fixtures& LoadFixtures()
{
    // The function-local static runs both dlopen calls once, on first use. The handles are not
    // closed, so addresses taken with dlsym in one test stay mapped for the next. RTLD_NOW binds
    // undefined functions at load time, so an unresolved one gives a null handle here and not a
    // failure at a later call.
    static const Fixtures fixtures{dlopen(QUAVER_FIXTURE_BUILDID, RTLD_NOW),
                                   dlopen(QUAVER_FIXTURE_NOBUILDID, RTLD_NOW)};
    return fixtures;
}

} // namespace

// This is a macro because a failed ASSERT returns from the function it stands in; inside a helper
// it would leave only the helper and the test would run on with null handles. It therefore needs a
// body that returns void. The cast to void quiets the unused-variable warning in tests that need
// the fixtures loaded but not the handle.
#define LOAD_FIXTURES()                                                                            \
    const Fixtures& fixtures = LoadFixtures();                                                     \
    ASSERT_NE(fixtures.withId, nullptr);                                                           \
    ASSERT_NE(fixtures.withoutId, nullptr);                                                        \
    void* s_WithId = fixtures.withId;                                                              \
    (void)s_WithId

TEST(CrashLib, ModulesComeSortedWithFixturesLibcAndTheProgram)
{
    LOAD_FIXTURES();
    const std::vector<dbghelp_module> modules = AllModules();
    ASSERT_FALSE(modules.empty());
    EXPECT_TRUE(std::is_sorted(modules.begin(), modules.end(),
                               [](const dbghelp_module& a, const dbghelp_module& b) {
                                   return a.loadAddress < b.loadAddress;
                               }));

    const dbghelp_module* program = ModuleWithPath(modules, ReadLink("/proc/self/exe"));
    ASSERT_NE(program, nullptr);
    EXPECT_STREQ(program->identifier, "quaver_tests");
    EXPECT_STREQ(program->version, "0.0.0");
    // The function's address must fall in the half-open range from loadAddress to loadAddress +
    // textSize, which ties the listed numbers to code that is really mapped there.
    const uint64_t function = reinterpret_cast<uint64_t>(&QuaverModuleTest::NamedFunction);
    EXPECT_GE(function, program->loadAddress);
    EXPECT_LT(function, program->loadAddress + program->textSize);

    const dbghelp_module* libc = ModuleWithIdentifier(modules, "libc.so.6");
    ASSERT_NE(libc, nullptr);
    // A version with fewer than three parts is filled up with zeros: the 6 of libc.so.6 becomes
    // 6.0.0.
    EXPECT_STREQ(libc->version, "6.0.0");

    const dbghelp_module* withId = ModuleWithPath(modules, RealPath(QUAVER_FIXTURE_BUILDID));
    ASSERT_NE(withId, nullptr);
    // The uuid field must hold the fixture's build id byte for byte, in the same order in which
    // ModuleLineLayout expects it printed.
    const uint8_t expectedId[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(memcmp(withId->uuid, expectedId, 16), 0);
    EXPECT_STREQ(withId->identifier, "libquaver_fixture_buildid.so.1.2.3");
    EXPECT_STREQ(withId->version, "1.2.3");
    const uint64_t fixtureFunction =
        reinterpret_cast<uint64_t>(dlsym(s_WithId, "quaver_fixture_buildid_value"));
    EXPECT_GE(fixtureFunction, withId->loadAddress);
    EXPECT_LT(fixtureFunction, withId->loadAddress + withId->textSize);

    const dbghelp_module* withoutId = ModuleWithPath(modules, RealPath(QUAVER_FIXTURE_NOBUILDID));
    ASSERT_NE(withoutId, nullptr);
    // An image without a build id is still listed, with a zeroed uuid.
    const uint8_t zeros[16] = {};
    EXPECT_EQ(memcmp(withoutId->uuid, zeros, 16), 0);
    EXPECT_STREQ(withoutId->version, "0.0.0");
}

TEST(CrashLib, ModuleLineLayout)
{
    LOAD_FIXTURES();
    const std::vector<dbghelp_module> modules = AllModules();
    const dbghelp_module* withId = ModuleWithPath(modules, RealPath(QUAVER_FIXTURE_BUILDID));
    ASSERT_NE(withId, nullptr);
    char line[512];
    quaver::dbghelp_format_module(line, sizeof(line), withId);
    char expected[512];
    // The second address is the last byte of the text, so 1 is taken from loadAddress + textSize.
    // The identifier has 34 characters, 36 with its quotes; the three spaces after it are two of
    // padding up to 38 columns and one separator. The same 16 bytes appear twice, grouped in upper
    // case and then as a plain lower-case build-id.
    snprintf(expected, sizeof(expected),
             "0x%016llX - 0x%016llX \"libquaver_fixture_buildid.so.1.2.3\"   (1.2.3)       "
             "<00112233-4455-6677-8899-AABBCCDDEEFF> \"%s\" "
             "build-id:00112233445566778899aabbccddeeff",
             static_cast<unsigned long long>(withId->loadAddress),
             static_cast<unsigned long long>(withId->loadAddress + withId->textSize - 1),
             withId->path);
    EXPECT_STREQ(line, expected);

    // Long texts are not padded; a small buffer cuts the line and keeps it terminated.
    dbghelp_module module{};
    module.loadAddress = 0x1000;
    module.textSize = 0x100;
    strcpy(module.identifier, "an-identifier-that-is-longer-than-36-chars");
    strcpy(module.version, "123456789.1.2");
    strcpy(module.path, "/p");
    quaver::dbghelp_format_module(line, sizeof(line), &module);
    // The range 0x1000 with size 0x100 ends at 0x10FF. The 42-character identifier exceeds its
    // column and is followed by the single separator only. With a zero uuid the line ends after
    // the path and has no build-id part.
    EXPECT_STREQ(line, "0x0000000000001000 - 0x00000000000010FF "
                       "\"an-identifier-that-is-longer-than-36-chars\" (123456789.1.2) "
                       "<00000000-0000-0000-0000-000000000000> \"/p\"");
    // Eight bytes hold seven characters of the line and the terminator.
    char small[8];
    quaver::dbghelp_format_module(small, sizeof(small), &module);
    EXPECT_STREQ(small, "0x00000");
}

TEST(CrashLib, EnumerationOfChosenIndices)
{
    LOAD_FIXTURES();
    // The fixture's index depends on what else is loaded, so it is looked up from an address
    // inside the image and not written down as a constant.
    Platform::Dyld::ImageFacts fixture;
    ASSERT_TRUE(Platform::Dyld::ImageContaining(
        reinterpret_cast<uint64_t>(dlsym(s_WithId, "quaver_fixture_buildid_value")), &fixture));
    // The program (index 0) and the fixture, given out of address order, a bad index among them.
    const uint32_t indices[] = {fixture.index, 100000, 0};
    std::vector<dbghelp_module> chosen;
    quaver::dbghelp_enum_modules(CollectModule, &chosen, indices, 3);
    // Three indices give two records: 100000 matches no image and is passed over without ending
    // the enumeration.
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_LT(chosen[0].loadAddress, chosen[1].loadAddress);
    std::vector<std::string> identifiers = {chosen[0].identifier, chosen[1].identifier};
    // Which of the two images lies lower in memory is up to the system, so the names are sorted
    // before they are compared.
    std::sort(identifiers.begin(), identifiers.end());
    EXPECT_EQ(identifiers[0], "libquaver_fixture_buildid.so.1.2.3");
    EXPECT_EQ(identifiers[1], "quaver_tests");

    // The module log has one line per image.
    std::string text;
    quaver::dbghelp_log_modules(CollectText, &text);
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), AllModules().size());
    EXPECT_NE(text.find("\"libquaver_fixture_buildid.so.1.2.3\""), std::string::npos);
}

TEST(CrashLib, SymbolOfAddresses)
{
    LOAD_FIXTURES();
    // A C function in a shared object: its name, offset, module identifier and index.
    const uint64_t fixtureFunction =
        reinterpret_cast<uint64_t>(dlsym(s_WithId, "quaver_fixture_buildid_value"));
    dbghelp_symbol symbol;
    // Three bytes past the entry still belongs to the function, so the lookup has to go back to
    // the symbol's start and report the distance.
    quaver::dbghelp_get_symbol(fixtureFunction + 3, &symbol);
    EXPECT_STREQ(symbol.name, "quaver_fixture_buildid_value");
    EXPECT_EQ(symbol.offset, 3u);
    EXPECT_STREQ(symbol.moduleIdentifier, "libquaver_fixture_buildid.so.1.2.3");
    Platform::Dyld::ImageFacts image;
    ASSERT_TRUE(Platform::Dyld::ImageContaining(fixtureFunction, &image));
    EXPECT_EQ(symbol.moduleIndex, image.index);
    // This lookup yields no source position, so file and line come back empty and the line format
    // leaves them out.
    EXPECT_STREQ(symbol.file, "");
    EXPECT_EQ(symbol.line, 0u);

    // A C++ function of the program, demangled.
    quaver::dbghelp_get_symbol(reinterpret_cast<uint64_t>(&QuaverModuleTest::NamedFunction),
                               &symbol);
    EXPECT_STREQ(symbol.name, "QuaverModuleTest::NamedFunction(int)");
    EXPECT_EQ(symbol.offset, 0u);
    EXPECT_STREQ(symbol.moduleIdentifier, "quaver_tests");
    EXPECT_EQ(symbol.moduleIndex, 0u);

    // A function the loader does not know: the module, but no name (the nearest exported
    // symbol below it ends before it).
    quaver::dbghelp_get_symbol(reinterpret_cast<uint64_t>(&HiddenFunction) + 1, &symbol);
    // The same symbol object served the earlier lookups, so an empty name also shows that the call
    // overwrites old results.
    EXPECT_STREQ(symbol.name, "");
    EXPECT_EQ(symbol.offset, 0u);
    EXPECT_STREQ(symbol.moduleIdentifier, "quaver_tests");
}

TEST(CrashLib, AddressInAnonymousMappingHasNoSymbol)
{
    // A fresh anonymous page is readable memory that belongs to no loaded image.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    const uint64_t address = reinterpret_cast<uint64_t>(page) + 16;
    dbghelp_symbol symbol;
    // The fill pattern makes any byte the call fails to write show up in the comparison with the
    // zeroed object.
    memset(&symbol, 0x5A, sizeof(symbol));
    quaver::dbghelp_get_symbol(address, &symbol);
    const dbghelp_symbol zero{};
    EXPECT_EQ(memcmp(&symbol, &zero, sizeof(symbol)), 0);
    EXPECT_EQ(quaver::dbghelp_get_module_relative_address(address), 0u);

    char line[256];
    quaver::dbghelp_format_symbol(line, sizeof(line), address, 0, &symbol);
    char expected[64];
    snprintf(expected, sizeof(expected), "  0 0x%016llX", static_cast<unsigned long long>(address));
    // Compared as whole strings because the 36 trailing spaces are part of the expected line: the
    // columns are padded even when module and name are empty.
    EXPECT_EQ(std::string(line), std::string(expected) + std::string(36, ' '));
    munmap(page, 4096);
}

TEST(CrashLib, SymbolLineLayout)
{
    dbghelp_symbol symbol{};
    strcpy(symbol.moduleIdentifier, "libfoo.so");
    strcpy(symbol.name, "foo()");
    symbol.offset = 16;
    char line[1024];
    quaver::dbghelp_format_symbol(line, sizeof(line), 0x1234, 7, &symbol);
    EXPECT_STREQ(line,
                 "  7 0x0000000000001234 \"libfoo.so\"                            foo() + 16");

    // An offset of 0 drops the " + n" part, and a file name adds the position in brackets. The
    // depth 1234 is wider than its three columns and is printed in full.
    symbol.offset = 0;
    strcpy(symbol.file, "a.cpp");
    symbol.line = 9;
    quaver::dbghelp_format_symbol(line, sizeof(line), 0xABC, 1234, &symbol);
    EXPECT_STREQ(
        line, "1234 0x0000000000000ABC \"libfoo.so\"                            foo() (a.cpp:9)");

    // The identifier has 40 characters and is not cut. File and line are still set from the step
    // before, but without a name nothing follows the module.
    strcpy(symbol.moduleIdentifier, "a-module-identifier-of-forty-characters!");
    symbol.name[0] = '\0';
    quaver::dbghelp_format_symbol(line, sizeof(line), 1, 0, &symbol);
    EXPECT_STREQ(line, "  0 0x0000000000000001 \"a-module-identifier-of-forty-characters!\"");

    char small[10];
    quaver::dbghelp_format_symbol(small, sizeof(small), 1, 0, &symbol);
    EXPECT_STREQ(small, "  0 0x000");
}

TEST(CrashLib, ModuleRelativeAddress)
{
    LOAD_FIXTURES();
    const uint64_t function = reinterpret_cast<uint64_t>(&QuaverModuleTest::NamedFunction);
    Platform::Dyld::ImageFacts program;
    ASSERT_TRUE(Platform::Dyld::ImageAt(0, &program));
    EXPECT_EQ(quaver::dbghelp_get_module_relative_address(function),
              function - program.loadAddress);
    // Address 0 lies in no image and gives 0, as the anonymous page does above.
    EXPECT_EQ(quaver::dbghelp_get_module_relative_address(0), 0u);
}

TEST(CrashLib, FindSymbolAddress)
{
    LOAD_FIXTURES();
    // A loaded shared object: found by the loader.
    EXPECT_EQ(
        quaver::dbghelp_find_symbol_address(QUAVER_FIXTURE_BUILDID, "quaver_fixture_buildid_value"),
        dlsym(s_WithId, "quaver_fixture_buildid_value"));
    // The program itself: the loader does not open it by path; its dynamic symbol table does.
    const std::string program = ReadLink("/proc/self/exe");
    EXPECT_EQ(quaver::dbghelp_find_symbol_address(program.c_str(), "quaver_test_chain_a"),
              reinterpret_cast<void*>(&quaver_test_chain_a));
    EXPECT_EQ(quaver::dbghelp_find_symbol_address(program.c_str(), "quaver_test_no_such_symbol"),
              nullptr);
    // An imported symbol is not defined by the program.
    EXPECT_EQ(quaver::dbghelp_find_symbol_address(program.c_str(), "dlopen"), nullptr);
    EXPECT_EQ(quaver::dbghelp_find_symbol_address("/nonexistent/libnothing.so", "main"), nullptr);
    // A null path or a null name is answered with null, just like a file that cannot be opened.
    EXPECT_EQ(quaver::dbghelp_find_symbol_address(nullptr, "main"), nullptr);
    EXPECT_EQ(quaver::dbghelp_find_symbol_address(program.c_str(), nullptr), nullptr);
}

TEST(CrashLib, Demangle)
{
    // Each row gives the input, the text expected in the buffer and the return value. When a name
    // cannot be demangled the buffer receives it unchanged and the result is false. In the nested
    // name, 16 and 13 are the lengths of QuaverModuleTest and NamedFunction, and the final i
    // stands for the int parameter.
    const struct
    {
        const char* name;
        const char* text;
        bool demangled;
    } cases[] = {
        {"__Z3fooi", "foo(int)", true},
        {"_ZN16QuaverModuleTest13NamedFunctionEi", "QuaverModuleTest::NamedFunction(int)", true},
        {"main", "main", false},
        {"__libc_start_main", "__libc_start_main", false},
        {"i", "i", false}, // a plain name is never read as a type code
        {"_Zgarbage", "_Zgarbage", false},
        {"", "", true},
        {nullptr, "", true},
    };
    for (const auto& c : cases) {
        char buffer[128];
        // With the buffer full of 'x', a missing terminator would make the string comparison fail.
        memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(quaver::dbghelp_demangle(c.name, buffer, sizeof(buffer)), c.demangled)
            << (c.name != nullptr ? c.name : "(null)");
        EXPECT_STREQ(buffer, c.text);
    }

    char small[5];
    // The result tells whether the name was understood, not whether it fitted: five bytes take
    // "foo(" and the terminator, and the call still returns true.
    EXPECT_TRUE(quaver::dbghelp_demangle("__Z3fooi", small, sizeof(small)));
    EXPECT_STREQ(small, "foo(");
    char untouched[4] = "abc";
    // With size 0 not even a terminator may be written.
    EXPECT_TRUE(quaver::dbghelp_demangle("__Z3fooi", untouched, 0));
    EXPECT_STREQ(untouched, "abc");
}

TEST(CrashLib, ImageIdentifierVersionAndBundle)
{
    // The identifier is the last path component, or the whole path when nothing follows the final
    // slash. The version is the number after ".so.", filled up to three parts, so libz.so.1 gives
    // 1.0.0, and a name without one gives 0.0.0.
    const struct
    {
        const char* path;
        const char* identifier;
        const char* version;
    } cases[] = {
        {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", "libstdc++.so.6.0.30", "6.0.30"},
        {"/lib/libz.so.1", "libz.so.1", "1.0.0"},
        {"/usr/bin/prog", "prog", "0.0.0"},
        {"prog", "prog", "0.0.0"},
        {"/usr/lib/", "/usr/lib/", "0.0.0"},
        {"", "", "0.0.0"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        quaver::dbghelp_get_image_identifier(nullptr, c.path, buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, c.identifier) << c.path;
        quaver::dbghelp_get_image_version(nullptr, c.path, buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, c.version) << c.path;
    }
    EXPECT_EQ(quaver::dbghelp_get_image_bundle(ReadLink("/proc/self/exe").c_str()), nullptr);
}
