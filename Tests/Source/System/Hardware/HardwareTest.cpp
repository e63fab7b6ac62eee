// Tests of the hardware and operating-system queries.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/PropertyList/PropertyList.h"
#include "Platform/SystemInfo/OperatingSystem.h"
#include "Support/TempFolder.h"
#include "System/Hardware/Hardware.h"
#include "System/Hardware/OSVersion.h"

namespace H = Kestrave::Hardware;

TEST(Hardware, CountsAreSaneAndCached)
{
    int32_t logical = H::GetProcessorCount();
    uint32_t physical = H::GetPhysicalProcessorCount();
    int32_t packages = H::GetPackageCount();
    EXPECT_GE(logical, 1);
    EXPECT_GE(physical, 1u);
    // Packages hold cores and cores hold threads, so the counts must nest: 1 package with 4 cores
    // and 8 threads gives 1 <= 4 <= 8.
    EXPECT_LE(physical, static_cast<uint32_t>(logical));
    EXPECT_GE(packages, 1);
    EXPECT_LE(static_cast<uint32_t>(packages), physical);

    EXPECT_EQ(H::GetProcessorCount(), logical);
    EXPECT_EQ(H::GetPhysicalProcessorCount(), physical);
    EXPECT_EQ(H::GetPackageCount(), packages);
    EXPECT_EQ(H::GetCpuFeatures(), H::GetCpuFeatures());

    H::CpuInfo first, second;
    ASSERT_TRUE(H::GetCpuInfo(&first));
    ASSERT_TRUE(H::GetCpuInfo(&second));
    // Neither struct is initialised and memcmp also compares padding and bytes after string
    // terminators, so this passes reliably only if GetCpuInfo sets every byte.
    EXPECT_EQ(memcmp(&first, &second, sizeof first), 0);
    EXPECT_EQ(first.logicalCount, logical);
    EXPECT_EQ(first.physicalCount, static_cast<int32_t>(physical));
    EXPECT_EQ(first.packageCount, packages);
    EXPECT_EQ(first.features, H::GetCpuFeatures());
    EXPECT_EQ(first.reserved, 0);
}

#if defined(__x86_64__)
TEST(Hardware, X86IdentityAndFeatures)
{
    int32_t features = H::GetCpuFeatures();
    // SSE and SSE2 belong to the x86-64 baseline, while AltiVec is a PowerPC extension.
    EXPECT_TRUE(features & H::CPU_SSE2);
    EXPECT_TRUE(features & H::CPU_SSE);
    EXPECT_FALSE(features & H::CPU_ALTIVEC);

    char vendor[64];
    H::GetCpuVendor(vendor, sizeof vendor);
    // CPUID returns the vendor as three 4-byte registers, hence exactly 12 characters.
    EXPECT_EQ(strlen(vendor), 12u);
    char brand[64];
    H::GetCpuBrand(brand, sizeof brand);
    // Some processors pad the brand string with leading spaces, which must not reach the caller.
    EXPECT_NE(brand[0], ' ');

    H::CpuInfo info;
    H::GetCpuInfo(&info);
    // The fields must agree with the raw CPUID signature: 0x906EA gives stepping 0xA, extended
    // model 9 and extended family 0.
    EXPECT_EQ(info.stepping, info.signature & 0xF);
    EXPECT_EQ(info.extModel, (info.signature >> 16) & 0xF);
    EXPECT_EQ(info.extFamily, (info.signature >> 20) & 0xFF);
    EXPECT_GT(info.family, 0);
}
#endif

TEST(Hardware, TextsAreCutAndTerminated)
{
    void (*queries[])(char*, int32_t) = {H::GetCpuVendor, H::GetCpuBrand, H::GetModel,
                                         H::GetSystemVendor};
    for (auto query : queries) {
        char buffer[8];
        // The fill makes stray writes visible: size 4 allows three characters and a terminator, so
        // index 4 is the first byte that must survive.
        memset(buffer, 'x', sizeof buffer);
        query(buffer, 4);
        EXPECT_LE(strlen(buffer), 3u);
        EXPECT_EQ(buffer[4], 'x'); // nothing written past the size given
        query(nullptr, 16);        // does nothing
        query(buffer, 0);
    }
}

TEST(Hardware, OSVersionRecord)
{
    Kestrave::System::GetOSVersion(nullptr);

    Kestrave::System::OSVersion v;
    // A non-zero fill ensures the reserved fields read 0 below only if GetOSVersion writes them.
    memset(&v, 0x55, sizeof v);
    Kestrave::System::GetOSVersion(&v);
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    // Compares only as many leading characters as "major.minor" has: for release
    // "5.15.0-91-generic", 5 and 15 give 1 + 1 + 2 = 4 characters, "5.15".
    EXPECT_EQ(std::to_string(v.major) + "." + std::to_string(v.minor),
              std::string(names.release)
                  .substr(0, std::to_string(v.major).size() + 1 + std::to_string(v.minor).size()));
    EXPECT_EQ(v.reserved1, 0);
    EXPECT_EQ(v.reserved2, 0);
    EXPECT_LT(strlen(v.build), sizeof v.build);
    EXPECT_LT(strlen(v.productName), sizeof v.productName);
    EXPECT_STRNE(v.productName, ""); // os-release names the system
    EXPECT_EQ(v.is64Bit, Platform::SystemInfo::Is64BitMachine());
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_TRUE(v.is64Bit);
#endif
}

TEST(Hardware, OSVersionTextsComeFromTheSystemVersionListWhenPresent)
{
    TestSupport::TempFolder folder;
    const std::string root = folder.Root();
    folder.Folder("System/Library/CoreServices");
    namespace PL = Platform::PropertyList;
    PL::Value list = PL::Value::MakeDictionary();
    list.Set("ProductName", PL::Value::MakeString(std::string(200, 'N').c_str()));
    list.Set("ProductBuildVersion", PL::Value::MakeString("17G65-and-a-long-tail-of-build-text"));
    ASSERT_TRUE(PL::WriteFile((root + "/System/Library/CoreServices/SystemVersion.plist").c_str(),
                              list, PL::Format::Binary));
    // Set only after the ASSERT on writing the list, so a failure there cannot leave the variable
    // behind; it is cleared right after the query so later tests in this process don't see the
    // temporary root.
    setenv("VELLICOR_SYSTEM_ROOT", root.c_str(), 1);
    Kestrave::System::OSVersion v;
    Kestrave::System::GetOSVersion(&v);
    unsetenv("VELLICOR_SYSTEM_ROOT");
    // Both texts are longer than their fields: 200 characters are cut to 127 and 35 to 31, each
    // followed by a terminator.
    EXPECT_EQ(std::string(v.productName), std::string(127, 'N'));
    EXPECT_EQ(std::string(v.build),
              std::string("17G65-and-a-long-tail-of-build-text").substr(0, 31));
}
