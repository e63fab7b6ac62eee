// Test-side base of the suites that open archives from storage files: repair and read retry off,
// a temporary folder for the storage files, every archive opened through it closed at the end of
// the test, and a test failure for every assertion that the library raised meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Support/AssertRecorder.h"
#include "Support/NewestError.h"
#include "Support/TempFolder.h"
#include "TsrFixture.h"

namespace TesralTest {

class ArchiveTest : public testing::Test
{
protected:
    void SetUp() override
    {
        System_TSRGlobals::Globals* globals = System_TSRGlobals::GetGlobals();
        m_repairOff = globals->repairOff != 0;
        m_retryOff = globals->readRetryOff != 0;
        SFileDisableRepair(true);
        SFileEnableReadRetry(false);
    }
    void TearDown() override
    {
        for (HSArchive handle : m_opened)
            SFileCloseArchive(handle);
        SFileDisableRepair(m_repairOff);
        SFileEnableReadRetry(!m_retryOff);
        for (const TestSupport::RecordedAssertion& assertion : m_assertions.Assertions())
            ADD_FAILURE() << "assertion " << assertion.expression << " " << assertion.message;
    }

    std::string Store(const std::vector<uint8_t>& bytes, const std::string& name = "a.tsr")
    {
        return WriteStorage(m_folder.Path(name), bytes);
    }
    // Opens the storage; INVALID_ARCHIVE_HANDLE when the open fails.
    HSArchive Open(const std::string& path, uint32_t flags = 0)
    {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        if (!SFileOpenArchive(path.c_str(), 0, flags, &handle))
            return INVALID_ARCHIVE_HANDLE;
        m_opened.push_back(handle);
        return handle;
    }
    HSArchive OpenBytes(const std::vector<uint8_t>& bytes, uint32_t flags = 0)
    {
        return Open(Store(bytes), flags);
    }
    // Forgets an archive that the test closed itself.
    void Forget(HSArchive handle) { std::erase(m_opened, handle); }

    static System_SFile::Archive* ArchiveOf(HSArchive handle)
    {
        return System_Tesral::GetArchivePtr(handle, false);
    }
    // Whether the archive uses the HET and BET read from its storage. The fixture stores the
    // flag word 0 in its BET; one built while loading carries the open flags (0x400 at least).
    static bool StoredNewTablesTaken(const System_SFile::Archive* archive)
    {
        return archive->m_newBlockTable && archive->m_newHashTable &&
               archive->m_newBlockTable->m_archiveFlags == 0;
    }
    // The open's failure code and text.
    static std::pair<int32_t, std::string> LastFailure()
    {
        return {SFileGetLastError(), TestSupport::NewestErrorText()};
    }

    TestSupport::AssertRecorder m_assertions;
    TestSupport::TempFolder m_folder;
    std::vector<HSArchive> m_opened;
    bool m_repairOff = false;
    bool m_retryOff = false;
};

// A small archive: three members (two plain, one through the packer) and its listfile.
inline TsrFixture SmallFixture(uint16_t version = 1)
{
    TsrFixture fixture;
    fixture.version = version;
    fixture.Add("Data\\one.txt", CompressibleBytes(300, 1));
    fixture.Add("Data\\two.bin", NoiseBytes(5000, 2));
    fixture.Add("three.dat", CompressibleBytes(9000, 3), {MemberLayout::Codec::Zlib});
    return fixture;
}

} // namespace TesralTest
