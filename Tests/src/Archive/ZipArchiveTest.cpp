// Tests of the size-capped ZIP writer: tails under ".part" names with the file's time, the size
// estimate and its halving, the full archive, entry-name refusal and files that change while
// they are copied.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "Archive/CollectedFile.h"
#include "Archive/ZipArchive.h"
#include "Archive/ZipOutput.h"
#include "Noise.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "System/File/File_Posix.h"
#include "ZipContents.h"

using TestCollector::FindEntry;
using TestCollector::ReadZip;
using TestCollector::ZipEntry;
using TestSupport::TempFolder;
using Vellicor::ZipArchive;

namespace {

// Bytes that differ along the file, so that a tail is told from a head.
std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>('a' + (x >> 16) % 26);
    }
    return data;
}

std::string WriteFile(TempFolder& tree, const std::string& relative, const std::string& data)
{
    return tree.File(relative, data);
}

void SetModificationTime(const std::string& path, time_t seconds)
{
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

std::vector<ZipEntry> Entries(const std::string& path)
{
    std::vector<ZipEntry> entries;
    EXPECT_TRUE(ReadZip(path, &entries)) << path;
    return entries;
}

} // namespace

TEST(ZipArchive, LargeFileKeepsItsLastBytesUnderPartNameWithItsTime)
{
    TempFolder tree;
    const std::string data = Pattern(12000000);
    const std::string path = WriteFile(tree, "logs/stem.ext", data);
    // 2021-03-04 05:06:08 UTC (ctest runs with TZ=UTC, so local time is UTC).
    SetModificationTime(path, 1614834368);
    const std::string zipPath = tree.Root() + "/out.zip";
    {
        auto zip = ZipArchive::Create(zipPath.c_str());
        ASSERT_TRUE(zip);
        EXPECT_EQ(Vellicor::k_zipStored, zip->AddFile(path.c_str(), "logs/stem.ext", 5000000));
        zip->Close();
        EXPECT_FALSE(zip->IsOpen());
    }
    const auto entries = Entries(zipPath);
    ASSERT_EQ(1u, entries.size());
    const ZipEntry& entry = entries[0];
    EXPECT_EQ("logs/stem.part.ext", entry.name);
    EXPECT_EQ(5000000u, entry.data.size());
    EXPECT_TRUE(entry.data == data.substr(7000000)) << "the entry holds the file's tail";
    EXPECT_EQ(2021, entry.year);
    EXPECT_EQ(3, entry.month);
    EXPECT_EQ(4, entry.day);
    EXPECT_EQ(5, entry.hour);
    EXPECT_EQ(6, entry.minute);
    EXPECT_EQ(8, entry.second);
    EXPECT_EQ(0x800u, entry.flag & 0x800u) << "names are marked as UTF-8";
    EXPECT_TRUE(TestCollector::UnzipTestsClean(zipPath));
}

TEST(ZipArchive, FilesDatedPast2038KeepTheirDatesWithinTheZipRange)
{
    // Dates past the 32-bit range of Unix seconds stay as they are, up to the last ZIP time;
    // later ones are held at it.
    struct Case
    {
        const char* name;
        time_t seconds;
        int year, month, day, hour, minute, second;
    };
    const Case cases[] = {
        {"a/2040.log", 2222166610, 2040, 6, 1, 12, 30, 10},
        {"a/2100.log", 4102444800, 2100, 1, 1, 0, 0, 0},
        {"a/2200.log", 7258118400, 2107, 12, 31, 23, 59, 58},
    };
    TempFolder tree;
    const std::string zipPath = tree.Root() + "/out.zip";
    {
        auto zip = ZipArchive::Create(zipPath.c_str());
        ASSERT_TRUE(zip);
        for (const Case& c : cases) {
            const std::string path = WriteFile(tree, c.name, Pattern(100));
            SetModificationTime(path, c.seconds);
            EXPECT_EQ(Vellicor::k_zipStored, zip->AddFile(path.c_str(), c.name, 5000000));
        }
        zip->Close();
    }
    const auto entries = Entries(zipPath);
    ASSERT_EQ(3u, entries.size());
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.year, entries[i].year);
        EXPECT_EQ(c.month, entries[i].month);
        EXPECT_EQ(c.day, entries[i].day);
        EXPECT_EQ(c.hour, entries[i].hour);
        EXPECT_EQ(c.minute, entries[i].minute);
        EXPECT_EQ(c.second, entries[i].second);
    }
}

TEST(ZipArchive, WholeFileKeepsItsNameAndAFileWithoutExtensionGetsPartAppended)
{
    TempFolder tree;
    const std::string small = WriteFile(tree, "a/small.txt", Pattern(3000));
    const std::string bare = WriteFile(tree, "a.d/README", Pattern(3000));
    const std::string zipPath = tree.Root() + "/out.zip";
    {
        auto zip = ZipArchive::Create(zipPath.c_str());
        ASSERT_TRUE(zip);
        EXPECT_EQ(0, zip->AddFile(small.c_str(), "a/small.txt", 5000000));
        EXPECT_EQ(0, zip->AddFile(bare.c_str(), "a.d/README", 1000));
    }
    const auto entries = Entries(zipPath);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("a/small.txt", entries[0].name);
    EXPECT_EQ(Pattern(3000), entries[0].data);
    // The extension is looked for after the last separator only.
    EXPECT_EQ("a.d/README.part", entries[1].name);
    EXPECT_EQ(Pattern(3000).substr(2000), entries[1].data);
}

TEST(ZipArchive, EstimateHalvesUntilTheTailFitsThenTheArchiveIsFull)
{
    TempFolder tree;
    // The archive's current size is read from its file name; here that name is a probe file of
    // a chosen size, while minizip writes elsewhere.
    const std::string probe = WriteFile(tree, "probe", std::string(10000, 'p'));
    const std::string zipPath = tree.Root() + "/out.zip";
    const std::string big = WriteFile(tree, "big.bin", Pattern(1000000));
    const std::string next = WriteFile(tree, "next.log", Pattern(1000000));
    const std::string empty = WriteFile(tree, "empty.log", "");
    {
        zipFile handle = zipOpen(zipPath.c_str(), APPEND_STATUS_CREATE);
        ASSERT_NE(nullptr, handle);
        ZipArchive zip(probe.c_str(), handle);
        zip.SetMaxSize(100000);
        // 0.2 x 1,000,000 + 10,000 and 0.2 x 500,000 + 10,000 are too much;
        // 0.2 x 250,000 + 10,000 = 60,000 fits the estimate. But 250,000 of these letters deflate
        // to about 150,000 bytes, more than the maximum: the count is halved once more, and
        // 125,000 (about 75,000 deflated) fit.
        EXPECT_EQ(0, zip.AddFile(big.c_str(), "big.bin", 5000000));

        std::ofstream(probe, std::ios::binary | std::ios::trunc) << std::string(95000, 'p');
        // Not even 32,768 bytes fit now: 0.2 x 31,250 + 95,000 > 100,000.
        EXPECT_EQ(Vellicor::k_zipFull, zip.AddFile(next.c_str(), "next.log", 5000000));
        // An empty file fits while the current size does not exceed the maximum.
        EXPECT_EQ(0, zip.AddFile(empty.c_str(), "empty.log", 5000000));
        std::ofstream(probe, std::ios::binary | std::ios::trunc) << std::string(100001, 'p');
        EXPECT_EQ(Vellicor::k_zipFull, zip.AddFile(empty.c_str(), "empty2.log", 5000000));
    }
    const auto entries = Entries(zipPath);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("big.part.bin", entries[0].name);
    EXPECT_EQ(125000u, entries[0].data.size());
    EXPECT_TRUE(entries[0].data == Pattern(1000000).substr(875000));
    EXPECT_EQ("empty.log", entries[1].name);
    EXPECT_TRUE(entries[1].data.empty());
    EXPECT_TRUE(TestCollector::UnzipTestsClean(zipPath));
}

TEST(ZipArchive, RefusesEntryNamesThatCouldLeaveTheExtractionFolder)
{
    TempFolder tree;
    const std::string file = WriteFile(tree, "f.log", "content");
    const std::string zipPath = tree.Root() + "/out.zip";
    struct Case
    {
        const char* name;
        const char* stored; // null: refused
    };
    const Case cases[] = {
        {"/etc/passwd", nullptr}, {"", nullptr},          {"a//b", nullptr},
        {"a/", nullptr},          {".", nullptr},         {"./a", nullptr},
        {"a/./b", nullptr},       {"..", nullptr},        {"../x", nullptr},
        {"a/../../x", nullptr},   {"a/..", nullptr},      {"a\\..\\b", nullptr},
        {"\\abs", nullptr},       {"Game/../x", nullptr}, {"a/b.log", "a/b.log"},
        {"..a/b..", "..a/b.."},   {".hidden", ".hidden"}, {"dir\\sub\\f.log", "dir/sub/f.log"},
        {"...", "..."},
    };
    std::vector<std::string> expected;
    {
        auto zip = ZipArchive::Create(zipPath.c_str());
        ASSERT_TRUE(zip);
        for (const Case& c : cases) {
            const int wanted = c.stored ? Vellicor::k_zipStored : Vellicor::k_zipBadArguments;
            EXPECT_EQ(wanted, zip->AddFile(file.c_str(), c.name, 5000000)) << c.name;
            EXPECT_EQ(wanted, zip->AddBuffer("data", c.name, 0)) << c.name;
            if (c.stored) {
                expected.push_back(c.stored);
                expected.push_back(c.stored);
            }
        }
        EXPECT_EQ(Vellicor::k_zipBadArguments, zip->AddFile(file.c_str(), nullptr, 10));
        EXPECT_EQ(Vellicor::k_zipBadArguments, zip->AddBuffer("data", nullptr, 0));
    }
    EXPECT_EQ(expected, TestCollector::ZipNames(zipPath));
    EXPECT_TRUE(TestCollector::UnzipTestsClean(zipPath));
}

TEST(ZipArchive, BadArgumentsMissingFilesAndAClosedArchive)
{
    TempFolder tree;
    const std::string file = WriteFile(tree, "f.log", "content");
    const std::string folder = tree.Folder("folder");
    const std::string zipPath = tree.Root() + "/out.zip";
    auto zip = ZipArchive::Create(zipPath.c_str());
    ASSERT_TRUE(zip);
    EXPECT_EQ(Vellicor::k_zipBadArguments, zip->AddFile(nullptr, "x", 10));
    EXPECT_EQ(Vellicor::k_zipBadArguments, zip->AddBuffer(nullptr, "x", 10));
    EXPECT_EQ(Vellicor::k_zipUnreadable,
              zip->AddFile((tree.Root() + "/gone.log").c_str(), "gone.log", 10));
    EXPECT_EQ(Vellicor::k_zipUnreadable, zip->AddFile(folder.c_str(), "folder", 10));
    // A length of 0 stores the text up to its terminator, without the terminator.
    EXPECT_EQ(0, zip->AddBuffer("Vellicor1.1.0.85", "VERSION", 0));
    EXPECT_EQ(0, zip->AddBuffer("abcdef", "three", 3));
    zip->Close();
    zip->Close();
    EXPECT_EQ(Vellicor::k_zipBadArguments, zip->AddFile(file.c_str(), "late.log", 10));
    EXPECT_EQ(Vellicor::k_zipBadArguments, zip->AddBuffer("late", "late", 0));

    const auto entries = Entries(zipPath);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("VERSION", entries[0].name);
    EXPECT_EQ("Vellicor1.1.0.85", entries[0].data);
    EXPECT_EQ("abc", entries[1].data);

    EXPECT_FALSE(ZipArchive::Create((tree.Root() + "/missing/out.zip").c_str()));
    EXPECT_FALSE(ZipArchive::Create(""));
    EXPECT_EQ(7, ZipArchive::GetFileSize(file.c_str()));
    EXPECT_EQ(0, ZipArchive::GetFileSize((tree.Root() + "/gone.log").c_str()));
}

TEST(ZipArchive, ZipTimeTakesTheCalendarAndHoldsYearsInTheZipRange)
{
    struct Case
    {
        Kestrave::Time::Calendar in;
        unsigned year, month, day, hour, minute, second;
    };
    const Case cases[] = {
        {{2024, 2, 29, 23, 59, 58, 0, 0, 0}, 2024, 1, 29, 23, 59, 58},
        {{1980, 1, 1, 0, 0, 0, 0, 0, 0}, 1980, 0, 1, 0, 0, 0},
        {{1970, 6, 15, 12, 0, 0, 0, 0, 0}, 1980, 0, 1, 0, 0, 0},
        {{2200, 6, 15, 12, 0, 0, 0, 0, 0}, 2107, 11, 31, 23, 59, 58},
    };
    for (const Case& c : cases) {
        const zip_fileinfo info = ZipArchive::ToZipTime(c.in);
        EXPECT_EQ(c.year, info.tmz_date.tm_year) << c.in.year;
        EXPECT_EQ(c.month, info.tmz_date.tm_mon) << c.in.year;
        EXPECT_EQ(c.day, info.tmz_date.tm_mday) << c.in.year;
        EXPECT_EQ(c.hour, info.tmz_date.tm_hour) << c.in.year;
        EXPECT_EQ(c.minute, info.tmz_date.tm_min) << c.in.year;
        EXPECT_EQ(c.second, info.tmz_date.tm_sec) << c.in.year;
        EXPECT_EQ(0u, info.dosDate);
        EXPECT_EQ(0u, info.internal_fa);
        EXPECT_EQ(0u, info.external_fa);
    }
}

namespace {

// A file layer that answers the size of one path as `s_shortBy` bytes less than it is, as if the
// file had grown by that much right after its size was read.
std::string s_grownPath;
int64_t s_shortBy = 0;

bool StaleInfo(Kestrave::File::StackedFileRef* self, Kestrave::File::StackRequest* request)
{
    const bool ok = Kestrave::File::StackCall(Kestrave::File::NextLayer(self), request);
    if (ok && request->path && s_grownPath == request->path && request->info)
        request->info->size -= s_shortBy;
    return ok;
}

const Kestrave::File::StackOps kStaleInfoLayer = [] {
    Kestrave::File::StackOps ops{};
    ops.handlers[Kestrave::File::Op::GetFileInfo / 8] = StaleInfo;
    return ops;
}();

} // namespace

TEST(ZipArchive, CopiesNoMoreThanTheEstimatedBytesOfAFileThatGrew)
{
    TempFolder tree;
    const std::string data = Pattern(200000);
    const std::string path = WriteFile(tree, "growing.log", data);
    const std::string zipPath = tree.Root() + "/out.zip";
    s_grownPath = path;
    s_shortBy = 50000;
    // The first file request builds the real stack; the test layer goes on top of that one.
    ASSERT_TRUE(Kestrave::File::IsFile(path.c_str()));
    Kestrave::File::PushFileLayer(&kStaleInfoLayer);
    {
        auto zip = ZipArchive::Create(zipPath.c_str());
        ASSERT_TRUE(zip);
        // Whole file by its (stale) size: the first 150,000 bytes, nothing of what came after.
        EXPECT_EQ(0, zip->AddFile(path.c_str(), "whole.log", 5000000));
        // Tail of 100,000 of the 150,000 bytes seen.
        EXPECT_EQ(0, zip->AddFile(path.c_str(), "tail.log", 100000));
    }
    EXPECT_TRUE(Kestrave::File::PopFileLayer(&kStaleInfoLayer));
    s_grownPath.clear();

    const auto entries = Entries(zipPath);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("whole.log", entries[0].name);
    EXPECT_EQ(150000u, entries[0].data.size());
    EXPECT_TRUE(entries[0].data == data.substr(0, 150000));
    EXPECT_EQ("tail.part.log", entries[1].name);
    EXPECT_EQ(100000u, entries[1].data.size());
    EXPECT_TRUE(entries[1].data == data.substr(50000, 100000));
    EXPECT_TRUE(TestCollector::UnzipTestsClean(zipPath));
}

namespace {

// Version needed to extract and length of the extra field of the archive's first local header.
void FirstLocalHeader(const std::string& path, unsigned* version, unsigned* extraLength)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char header[30] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    ASSERT_EQ(0x04034b50u, header[0] | header[1] << 8 | header[2] << 16 |
                               static_cast<unsigned>(header[3]) << 24);
    *version = header[4] | header[5] << 8;
    *extraLength = header[28] | header[29] << 8;
}

} // namespace

TEST(ZipArchive, CapAboveFourGibibytesGivesSixtyFourBitFieldsOnlyToEntriesThatNeedThem)
{
    TempFolder tree;
    const std::string file = WriteFile(tree, "f.log", Pattern(5000));
    const std::string bigCap = tree.Root() + "/big-cap.zip";
    const std::string smallCap = tree.Root() + "/small-cap.zip";
    {
        auto zip = ZipArchive::Create(bigCap.c_str());
        ASSERT_TRUE(zip);
        zip->SetMaxSize(100000000000ll);
        EXPECT_EQ(0, zip->AddFile(file.c_str(), "f.log", 5000000));
        EXPECT_EQ(0, zip->AddBuffer("Vellicor1.1.0.85", "VERSION", 0));
        auto small = ZipArchive::Create(smallCap.c_str());
        ASSERT_TRUE(small);
        small->SetMaxSize(5242880);
        EXPECT_EQ(0, small->AddFile(file.c_str(), "f.log", 5000000));
    }
    // A small entry under a huge cap has 32-bit sizes and no 64-bit field, as under a small cap.
    for (const std::string& path : {bigCap, smallCap}) {
        SCOPED_TRACE(path);
        unsigned version = 0, extra = 0;
        FirstLocalHeader(path, &version, &extra);
        EXPECT_EQ(20u, version);
        EXPECT_EQ(0u, extra);
        EXPECT_TRUE(TestCollector::UnzipTestsClean(path));
    }
    const auto entries = Entries(bigCap);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(Pattern(5000), entries[0].data);
    EXPECT_EQ("Vellicor1.1.0.85", entries[1].data);
    EXPECT_EQ(1u, Entries(smallCap).size());
}

namespace {

std::string FileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

int64_t SizeOnDisk(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

} // namespace

// The archive's output: the same entries written through minizip's own file functions and
// through the buffered output give the same bytes, and after every entry the size the output
// tells is the size a status query of either file gives (what the cap decisions are made on).
// Entries with and without 64-bit sizes, and one larger than the buffer (its header is put right
// after the buffer has gone to the file).
TEST(ZipArchive, ZipOutputWritesMinizipsBytesAndTellsTheSizeOnDisk)
{
    TempFolder tree;
    const std::string plain = tree.Root() + "/plain.zip";
    const std::string kept = tree.Root() + "/kept.zip";
    zipFile first = zipOpen(plain.c_str(), APPEND_STATUS_CREATE);
    Vellicor::ZipOutput output;
    zipFile second = Vellicor::OpenZipOutput(kept.c_str(), &output);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(output.IsOpen());
    EXPECT_EQ(Vellicor::WrittenSize(output), SizeOnDisk(kept));

    zip_fileinfo time{};
    time.tmz_date = {1, 2, 3, 4, 5, 2021};
    const size_t sizes[] = {
        0, 1, 3000, 5000, 70000, 200000, 17, 0, 3 * Vellicor::ZipOutput::k_bufferSize, 9};
    int number = 0;
    for (size_t size : sizes) {
        const bool zip64 = number % 2 == 1;
        const std::string data = size > Vellicor::ZipOutput::k_bufferSize
                                     ? TestCollector::Noise(size, 2)
                                     : Pattern(size);
        const std::string name = "entry" + std::to_string(number++) + ".log";
        for (zipFile zip : {first, second}) {
            ASSERT_EQ(ZIP_OK, zipOpenNewFileInZip4_64(zip, name.c_str(), &time, nullptr, 0, nullptr,
                                                      0, nullptr, 8, -1, 0, 15, 8, 0, nullptr, 0, 0,
                                                      0x800, zip64 ? 1 : 0));
            ASSERT_EQ(ZIP_OK, zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(size)));
            ASSERT_EQ(ZIP_OK, zipCloseFileInZip(zip));
        }
        EXPECT_EQ(Vellicor::WrittenSize(output), SizeOnDisk(kept)) << "after " << name;
        EXPECT_EQ(SizeOnDisk(plain), SizeOnDisk(kept)) << "after " << name;
    }
    ASSERT_EQ(ZIP_OK, zipClose(first, nullptr));
    ASSERT_EQ(ZIP_OK, zipClose(second, nullptr));
    EXPECT_FALSE(output.IsOpen());
    EXPECT_EQ(Vellicor::WrittenSize(output), 0);
    EXPECT_EQ(FileBytes(plain), FileBytes(kept));
    EXPECT_EQ(Entries(kept).size(), std::size(sizes));
}

// A collected file is read at any offset up to its end; folders and missing paths do not open.
TEST(ZipArchive, CollectedFileReadsAtOffsetsAndRefusesFolders)
{
    TempFolder tree;
    const std::string data = Pattern(10000);
    const std::string path = WriteFile(tree, "c.log", data);
    Vellicor::CollectedFile file;
    ASSERT_TRUE(file.Open(path.c_str()));
    EXPECT_FALSE(file.Open(path.c_str())) << "already open";
    char buffer[4096];
    int32_t count = sizeof buffer;
    ASSERT_TRUE(file.ReadAt(buffer, 9000, &count));
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(std::string(buffer, 1000), data.substr(9000));
    count = 100;
    ASSERT_TRUE(file.ReadAt(buffer, 12, &count));
    EXPECT_EQ(std::string(buffer, 100), data.substr(12, 100));
    count = 10;
    ASSERT_TRUE(file.ReadAt(buffer, 20000, &count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(file.ReadAt(buffer, -1, &count));

    Vellicor::CollectedFile folder;
    EXPECT_FALSE(folder.Open(tree.Folder("sub").c_str()));
    Vellicor::CollectedFile missing;
    EXPECT_FALSE(missing.Open((tree.Root() + "/none.log").c_str()));
    EXPECT_FALSE(missing.ReadAt(buffer, 0, &count));
}

// With the walk's information the writer stores the file without asking about it: the size and
// time carried decide the tail and the entry's time; a path that became a folder is skipped.
TEST(ZipArchive, CarriedInformationDecidesTailAndTime)
{
    TempFolder tree;
    const std::string data = Pattern(6000);
    const std::string path = WriteFile(tree, "grown.log", data);
    const std::string folder = tree.Folder("was-a-file.log");
    const std::string archive = tree.Root() + "/out.zip";
    {
        std::shared_ptr<ZipArchive> zip = ZipArchive::Create(archive.c_str());
        ASSERT_TRUE(zip);
        Kestrave::File::FileInfo known{};
        known.size = 5000; // the walk saw 5,000 bytes; the file has 6,000 now
        // 2021-03-04 05:06
        ASSERT_TRUE(Kestrave::File::UnixToTimestamp(1614834368, &known.modificationTime));
        known.type = Kestrave::File::kTypeFile;
        known.regular = true;
        EXPECT_EQ(Vellicor::k_zipStored, zip->AddFile(path.c_str(), "grown.log", 4000, &known));
        EXPECT_EQ(Vellicor::k_zipUnreadable,
                  zip->AddFile(folder.c_str(), "was-a-file.log", 4000, &known));
        zip->Close();
    }
    const std::vector<ZipEntry> entries = Entries(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "grown.part.log");
    EXPECT_EQ(entries[0].data, data.substr(1000, 4000));
    EXPECT_EQ(2021, entries[0].year);
    EXPECT_EQ(3, entries[0].month);
    EXPECT_EQ(4, entries[0].day);
    EXPECT_EQ(5, entries[0].hour);
}
