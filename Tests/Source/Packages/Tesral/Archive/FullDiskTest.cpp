// A member whose data does not fit on the disk is never committed: on a small file system of its
// own (root only; skipped otherwise) the session that replaced or added it fails as a whole, and
// the archive opens again at its last commit.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"

using namespace TesralTest;
using System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION;

namespace {

class FullDisk : public ArchiveTest
{
protected:
    void TearDown() override
    {
        ArchiveTest::TearDown();
        if (m_mounted)
            umount2(m_mount.c_str(), MNT_DETACH);
    }

    // A 1 MiB file system at a folder of the test's own; false when it cannot be mounted.
    bool MountSmallDisk()
    {
        m_mount = m_folder.Path("disk");
        if (getuid() != 0 || mkdir(m_mount.c_str(), 0755) != 0 ||
            mount("tmpfs", m_mount.c_str(), "tmpfs", 0, "size=1m") != 0)
            return false;
        m_mounted = true;
        return true;
    }

    // Fills the file system up to about `left` free bytes.
    void LeaveFree(int64_t left)
    {
        struct statvfs info = {};
        ASSERT_EQ(statvfs(m_mount.c_str(), &info), 0);
        const int64_t free = int64_t(info.f_bavail) * int64_t(info.f_frsize);
        ASSERT_GT(free, left);
        WriteBytes(m_mount + "/filler", std::vector<uint8_t>(size_t(free - left), 0x55));
    }

    std::string m_mount;
    bool m_mounted = false;
};

TEST_F(FullDisk, AMemberWhoseDataDoesNotFitIsNeverCommitted)
{
    if (!MountSmallDisk())
        GTEST_SKIP() << "mounting a small file system needs root";
    struct Case
    {
        const char* label;
        const char* name;
        uint32_t flags;
    };
    const Case cases[] = {
        {"compressed replacement", "m0",
         Kestrave::Tesral::TSR_ADD_REPLACE | Kestrave::Tesral::TSR_COMPRESSED_SCOMP},
        {"stored replacement", "m1", Kestrave::Tesral::TSR_ADD_REPLACE},
        {"new compressed member", "new", Kestrave::Tesral::TSR_COMPRESSED_SCOMP},
    };
    const std::string path = m_mount + "/full.tsr";
    std::vector<std::vector<uint8_t>> members;
    {
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
        for (int i = 0; i < 4; ++i) {
            members.push_back(NoiseBytes(20000, uint32_t(10 + i)));
            ASSERT_TRUE(AddMember(handle, "m" + std::to_string(i), members.back(),
                                  Kestrave::Tesral::TSR_COMPRESSED_SCOMP));
        }
        ASSERT_TRUE(SFileCloseArchive(handle));
    }
    LeaveFree(200000);
    const std::vector<uint8_t> big = NoiseBytes(2000000, 77);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &handle));
        HSFile file = nullptr;
        ASSERT_TRUE(SFileCreateFile(handle, c.name, int64_t(big.size()), c.flags, &file));
        size_t at = 0;
        while (at < big.size() && SFileWriteFile(file, big.data() + at, 65536))
            at += 65536;
        EXPECT_LT(at, big.size());
        SFileCloseFile(file);
        EXPECT_FALSE(SFileCloseArchive(handle));

        const HSArchive reader = Open(path);
        ASSERT_NE(reader, INVALID_ARCHIVE_HANDLE);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(ReadMember(reader, "m" + std::to_string(i)), members[size_t(i)]) << i;
        EXPECT_EQ(ReadMember(reader, "new"), (std::vector<uint8_t>{0xDE, 0xAD}));
        EXPECT_TRUE(SFileCheckArchive(reader));
        SFileCloseArchive(reader);
        Forget(reader);
    }
}

} // namespace
