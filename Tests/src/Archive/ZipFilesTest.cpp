// Tests of adding the archive's files in order: deflating ahead on worker threads gives the same
// archive, byte for byte, as adding one file after another (with and without size pressure, with
// tails, unreadable files and refused names), a failed write stops the files at once with its
// reason, on both ways, and an open-file limit never drops a file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "Archive/ResourceError.h"
#include "Archive/ZipArchive.h"
#include "Archive/ZipFiles.h"
#include "Noise.h"
#include "Run/RunSupport.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "System/File/File_Posix.h"
#include "ZipContents.h"

using TestCollector::Noise;
using TestSupport::TempFolder;
using Vellicor::ZipArchive;
using Vellicor::ZipJob;

namespace {

// Log-like lines that compress well but not to nothing.
std::string Text(size_t size, unsigned seed)
{
    return TestCollector::LogLines(size, seed);
}

void SetTime(const std::string& path, time_t seconds)
{
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// A tree with whole files, a tail, empty and oddly named files, and jobs that cannot be stored.
std::vector<ZipJob> MakeJobs(TempFolder& tree)
{
    std::vector<ZipJob> jobs;
    const auto add = [&](const std::string& relative, const std::string& data) {
        const std::string path = tree.File(relative, data);
        SetTime(path, 1600000000 + static_cast<time_t>(jobs.size()) * 3600);
        jobs.push_back({path, relative});
    };
    for (unsigned i = 0; i < 48; ++i) {
        if (i % 6 == 0)
            add("logs/noise" + std::to_string(i) + ".bin", Noise(40000 + i * 7000, i));
        else
            add("logs/text" + std::to_string(i) + ".log", Text((i * 7919) % 300000, i));
        if (i == 10)
            add("logs/big.log", Text(6000000, 99));
        if (i == 20) {
            add("logs/empty.log", "");
            add("logs/bytes\xff\xfe.log", "not UTF-8\n");
            jobs.push_back({tree.Path("logs/gone.log"), "logs/gone.log"});
            jobs.push_back({tree.Folder("logs/folder"), "logs/folder"});
            jobs.push_back({jobs.front().path, "../escape.log"});
        }
    }
    return jobs;
}

// The same jobs carrying each file's information as the walk would have read it; files that
// cannot be read stay without.
std::vector<ZipJob> Carried(std::vector<ZipJob> jobs)
{
    for (ZipJob& job : jobs) {
        Kestrave::File::FileInfo info{};
        if (Kestrave::File::GetPathInfo(job.path.c_str(), &info) &&
            info.type == Kestrave::File::kTypeFile) {
            job.size = info.size;
            job.modificationTime = info.modificationTime;
        }
    }
    return jobs;
}

struct LocalEntry
{
    std::string name;
    std::string header; // the fixed part, the name and the extra field
    std::string data;
};

uint64_t Little(const std::string& bytes, size_t at, int size)
{
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// Every local header with its data, in file order; the sizes are read from the header or from its
// 64-bit sizes field.
std::vector<LocalEntry> LocalEntries(const std::string& archive)
{
    std::vector<LocalEntry> entries;
    size_t at = 0;
    while (at + 30 <= archive.size() && Little(archive, at, 4) == 0x04034b50) {
        const size_t nameLength = Little(archive, at + 26, 2);
        const size_t extraLength = Little(archive, at + 28, 2);
        uint64_t compressed = Little(archive, at + 18, 4);
        const size_t extra = at + 30 + nameLength;
        for (size_t field = extra; field + 4 <= extra + extraLength;) {
            const size_t length = Little(archive, field + 2, 2);
            if (Little(archive, field, 2) == 1 && compressed == 0xFFFFFFFFu)
                compressed = Little(archive, field + 12, 8);
            field += 4 + length;
        }
        const size_t dataStart = extra + extraLength;
        if (dataStart + compressed > archive.size())
            break;
        entries.push_back({archive.substr(at + 30, nameLength), archive.substr(at, dataStart - at),
                           archive.substr(dataStart, compressed)});
        at = dataStart + compressed;
    }
    return entries;
}

struct Written
{
    std::vector<int> results;
    std::string bytes;
};

Written WriteWith(const std::vector<ZipJob>& jobs, int64_t maxSize, unsigned workers,
                  const std::string& path)
{
    Written written;
    auto zip = ZipArchive::Create(path.c_str());
    EXPECT_TRUE(zip);
    if (!zip)
        return written;
    zip->SetMaxSize(maxSize);
    Vellicor::AddFilesInOrder(*zip, jobs, 5000000, workers,
                              [&](size_t, int result) { written.results.push_back(result); });
    EXPECT_TRUE(zip->Close());
    written.bytes = TestRun::ReadFile(path);
    return written;
}

} // namespace

TEST(ZipFiles, DeflatingAheadGivesTheSameArchiveAsOneFileAfterAnother)
{
    TempFolder tree;
    const std::vector<ZipJob> jobs = MakeJobs(tree);
    const std::vector<ZipJob> carried = Carried(jobs);
    struct Case
    {
        const char* what;
        int64_t maxSize;
        bool pressure; // tails and a full archive are expected
    };
    const Case cases[] = {
        {"cap far above the files (64-bit entries)", 100000000000ll, false},
        {"the default cap", 5242880, false},
        {"a cap that halves early files", 600000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Written one = WriteWith(jobs, c.maxSize, 1, tree.Path("one.zip"));
        const std::vector<LocalEntry> expected = LocalEntries(one.bytes);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(TestCollector::UnzipTestsClean(tree.Path("one.zip")));
        bool tail = false;
        for (const LocalEntry& entry : expected)
            tail = tail || entry.name.find(".part") != std::string::npos;
        EXPECT_EQ(c.pressure, one.results.back() == Vellicor::k_zipFull);
        EXPECT_TRUE(tail);

        // Jobs that carry the information the files have give the same archive on both ways.
        const Written oneCarried = WriteWith(carried, c.maxSize, 1, tree.Path("carried.zip"));
        EXPECT_EQ(one.results, oneCarried.results);
        EXPECT_TRUE(one.bytes == oneCarried.bytes);

        for (unsigned workers : {2u, 8u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            const Written ahead = WriteWith(workers == 2 ? jobs : carried, c.maxSize, workers,
                                            tree.Path("ahead.zip"));
            EXPECT_EQ(one.results, ahead.results);
            const std::vector<LocalEntry> entries = LocalEntries(ahead.bytes);
            ASSERT_EQ(expected.size(), entries.size());
            for (size_t i = 0; i < entries.size(); ++i) {
                EXPECT_EQ(expected[i].name, entries[i].name);
                EXPECT_TRUE(expected[i].header == entries[i].header) << expected[i].name;
                EXPECT_TRUE(expected[i].data == entries[i].data) << expected[i].name;
            }
            // The central directory too.
            EXPECT_TRUE(one.bytes == ahead.bytes);
        }
    }
}

TEST(ZipFiles, UnreadableFilesAndRefusedNamesAreSkippedAndTheRestStored)
{
    TempFolder tree;
    const std::string kept = tree.File("a.log", Text(5000, 1));
    const std::vector<ZipJob> jobs = {
        {tree.Path("gone.log"), "gone.log"},
        {tree.Folder("folder"), "folder"},
        {kept, "../a.log"},
        {kept, "a.log"},
    };
    const std::vector<int> wanted = {Vellicor::k_zipUnreadable, Vellicor::k_zipUnreadable,
                                     Vellicor::k_zipBadArguments, Vellicor::k_zipStored};
    for (unsigned workers : {1u, 3u}) {
        const Written written = WriteWith(jobs, 5242880, workers, tree.Path("out.zip"));
        EXPECT_EQ(wanted, written.results) << workers;
        EXPECT_EQ(std::vector<std::string>{"a.log"}, TestCollector::ZipNames(tree.Path("out.zip")));
    }
}

// The information a job carries is used as it stands on both ways: the carried size decides the
// tail of a file that has grown since, the carried time is the entry's, and a carried file that is
// now a folder or gone is skipped.
TEST(ZipFiles, CarriedInformationDecidesTailTimeAndSkips)
{
    TempFolder tree;
    const std::string data = Text(6000, 3);
    const std::string grown = tree.File("grown.log", data);
    Kestrave::Time::Timestamp time = 0;
    ASSERT_TRUE(Kestrave::File::UnixToTimestamp(1614834368, &time));
    const std::vector<ZipJob> jobs = {
        {grown, "grown.log", 5000, time},
        {tree.Folder("was-a-file.log"), "was-a-file.log", 10, time},
        {tree.Path("gone.log"), "gone.log", 10, time},
    };
    for (unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        std::vector<int> results;
        auto zip = ZipArchive::Create(tree.Path("out.zip").c_str());
        ASSERT_TRUE(zip);
        Vellicor::AddFilesInOrder(*zip, jobs, 4000, workers,
                                  [&](size_t, int result) { results.push_back(result); });
        ASSERT_TRUE(zip->Close());
        EXPECT_EQ((std::vector<int>{Vellicor::k_zipStored, Vellicor::k_zipUnreadable,
                                    Vellicor::k_zipUnreadable}),
                  results);
        std::vector<TestCollector::ZipEntry> entries;
        ASSERT_TRUE(TestCollector::ReadZip(tree.Path("out.zip"), &entries));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "grown.part.log");
        EXPECT_TRUE(entries[0].data == data.substr(1000, 4000));
        EXPECT_EQ(2021, entries[0].year);
        EXPECT_EQ(3, entries[0].month);
        EXPECT_EQ(4, entries[0].day);
    }
}

TEST(ZipFiles, AFailedWriteStopsTheFilesWithItsReason)
{
    // Every write to this device fails with "No space left on device".
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    TempFolder tree;
    const std::vector<ZipJob> jobs = {
        {tree.File("noise.bin", Noise(300000, 5)), "noise.bin"},
        {tree.File("small.log", "small\n"), "small.log"},
    };
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        auto zip = ZipArchive::Create("/dev/full");
        ASSERT_TRUE(zip);
        std::vector<int> results;
        EXPECT_EQ(Vellicor::k_zipWriteFailed,
                  Vellicor::AddFilesInOrder(*zip, jobs, 5000000, workers, [&](size_t, int result) {
                      results.push_back(result);
                  }));
        EXPECT_EQ(std::vector<int>{Vellicor::k_zipWriteFailed}, results);
        EXPECT_EQ(std::strerror(ENOSPC), zip->Failure());
        EXPECT_FALSE(zip->Close());
        EXPECT_EQ(std::strerror(ENOSPC), zip->Failure()) << "the first reason is kept";
    }
    // A small entry fails when it is closed, and so does the central directory.
    for (const bool buffer : {true, false}) {
        auto zip = ZipArchive::Create("/dev/full");
        ASSERT_TRUE(zip);
        const int result = buffer ? zip->AddBuffer("Vellicor1.1.0.85", "VERSION", 0)
                                  : zip->AddFile(jobs[1].path.c_str(), "small.log", 5000000);
        EXPECT_EQ(Vellicor::k_zipWriteFailed, result) << buffer;
        EXPECT_FALSE(zip->Close());
        EXPECT_EQ(std::strerror(ENOSPC), zip->Failure());
    }
    auto empty = ZipArchive::Create("/dev/full");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->Close()) << "the central directory of an empty archive";
}

namespace {

// The open-file limit under which exactly `spare` descriptor numbers are free: the limit bounds
// the numbers, and a new descriptor takes the lowest free one.
rlim_t LimitLeaving(size_t spare)
{
    std::set<int> open;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            open.insert(fd);
    int limit = 0;
    for (size_t free = 0;; ++limit) {
        if (open.count(limit) != 0)
            continue;
        if (free == spare)
            break;
        ++free;
    }
    return static_cast<rlim_t>(limit);
}

// What a child under the open-file limit ended with.
constexpr int kStepEnded = 0;
constexpr int kLackedDescriptors = 3;

// In a child: the archive at the path written from the jobs by `workers` workers with `spare`
// descriptors left under the open-file limit once the archive is open; exits with kStepEnded, or
// with kLackedDescriptors when the step threw for want of descriptors.
[[noreturn]] void WriteUnderLimit(const std::vector<ZipJob>& jobs, unsigned workers, size_t spare,
                                  const std::string& path)
{
    auto zip = ZipArchive::Create(path.c_str());
    if (!zip)
        _exit(1);
    zip->SetMaxSize(5242880);
    const rlim_t most = LimitLeaving(spare);
    const rlimit limit = {most, most};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(2);
    try {
        Vellicor::AddFilesInOrder(*zip, jobs, 5000000, workers, [](size_t, int) {});
    } catch (const Vellicor::ResourceError& error) {
        _exit(error.Error() == EMFILE ? kLackedDescriptors : 4);
    }
    _exit(zip->Close() ? kStepEnded : 5);
}

} // namespace

// Workers that find no descriptor free leave their files to the writer: the archive is the one
// written without a limit, byte for byte. With no descriptor even for the writer the step throws
// the error rather than storing nothing as if every file were unreadable.
TEST(ZipFiles, AnOpenFileLimitNeverDropsAFile)
{
    TempFolder tree;
    const std::vector<ZipJob> jobs = MakeJobs(tree);
    const Written one = WriteWith(jobs, 5242880, 1, tree.Path("one.zip"));
    ASSERT_FALSE(LocalEntries(one.bytes).empty());
    for (const unsigned workers : {8u, 2u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const std::string limited = tree.Path("limited.zip");
        EXPECT_EXIT(WriteUnderLimit(jobs, workers, 2, limited), testing::ExitedWithCode(kStepEnded),
                    "");
        EXPECT_TRUE(TestRun::ReadFile(limited) == one.bytes);
        std::filesystem::remove(limited);
    }
    for (const unsigned workers : {8u, 1u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, no descriptor free");
        EXPECT_EXIT(WriteUnderLimit(jobs, workers, 0, tree.Path("none.zip")),
                    testing::ExitedWithCode(kLackedDescriptors), "");
    }
}
