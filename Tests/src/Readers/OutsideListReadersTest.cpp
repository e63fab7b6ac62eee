// The two readers that stand outside the run's reader list: the orvanto-folder reader and the
// archive-file reader with its game version, logical size and present share of partially present
// files, alone and in a reader list of a folder walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"
#include "Packages/Streaming/PartialFiles/PartialFile.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "Packages/Streaming/PartialFiles/StorageTypes.h"
#include "Readers/FileReaders.h"
#include "Run/FileClassifier.h"
#include "Run/FolderWalker.h"
#include "ZipContents.h"
#include "src/ScratchFolder.h"

namespace {

using TestReaders::Messages;
using TestReaders::ScratchFolder;

// The file's bytes; empty for a missing file or a folder.
std::string ReadBytes(const std::string& path)
{
    // The check keeps the stream from being opened on a folder. A missing file and an empty one
    // look alike to the caller, which is enough for comparing contents before and after a call.
    if (!std::filesystem::is_regular_file(path))
        return std::string();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts the process's open files through the Linux /proc folder. The iterator holds a descriptor
// of its own while it counts, so the number includes it; only the comparison of two counts is
// meaningful.
size_t OpenDescriptors()
{
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        ++count;
    return count;
}

// A footer of the given fields, as 24 bytes.
std::string Footer(int64_t logicalSize, int32_t chunkSize, int32_t fileVersion)
{
    uint8_t bytes[Kestrave::Storage::kPartialFileFooterSize];
    Kestrave::Storage::PartialFileFooter::Make(logicalSize, chunkSize, fileVersion).Encode(bytes);
    // The length is passed explicitly because the encoded numbers may contain zero bytes, at which
    // a plain C string would end.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Writes a partial file of `chunks` chunks through the partial-file classes, with the chunks whose
// flag is '1' present; the last chunk is half a chunk long.
std::string WritePartialFile(const std::string& path, int32_t fileVersion,
                             const std::string& present, int64_t* logicalSize)
{
    const int32_t K = Kestrave::Storage::GetChunkSize();
    // For "1010" this is three full chunks plus half a chunk. The string needs at least one flag,
    // since the last chunk is taken off its length.
    const int64_t L = int64_t(present.size() - 1) * K + K / 2;
    std::unique_ptr<Kestrave::Storage::PartialFile> file(
        Kestrave::Storage::PartialFile::Open(path.c_str(), L, fileVersion, nullptr));
    // Failures throw because the ASSERT macros of GoogleTest return without a value and so cannot
    // be used in a function that returns a string.
    if (!file)
        throw std::runtime_error("cannot create the partial file " + path);
    const std::string chunk(size_t(K), 'c');
    for (size_t i = 0; i < present.size(); ++i) {
        const int64_t offset = int64_t(i) * K;
        // The last chunk has only K / 2 bytes left, so the length passed is the smaller of K and
        // what remains up to L.
        if (present[i] == '1' &&
            !file->WriteChunks(chunk.data(), offset, int32_t(std::min<int64_t>(K, L - offset))))
            throw std::runtime_error("cannot write a chunk of " + path);
    }
    // The file is closed before the path is returned, so a reader that opens it next finds the
    // finished bitmap and footer.
    if (!file->Close())
        throw std::runtime_error("cannot close " + path);
    *logicalSize = L;
    return path;
}

// The local factory, counting the maps it makes and frees.
struct FactoryCounts
{
    int creates = 0;
    int frees = 0;
};

// Forwards the work to the local factory and only counts, so the partial-file code behaves as
// usual while a test can compare the maps made with the maps freed.
class CountingFactory : public LocalBitfieldFactory
{
public:
    explicit CountingFactory(FactoryCounts& counts) : m_counts(counts) {}
    Kestrave::Util::BitField* Create(int32_t bitCount) override
    {
        ++m_counts.creates;
        return LocalBitfieldFactory::Create(bitCount);
    }
    void Free(Kestrave::Util::BitField* bitfield) override
    {
        // Freeing null is passed on but not counted, because no successful Create stands behind it
        // and the two totals would no longer match.
        if (bitfield)
            ++m_counts.frees;
        LocalBitfieldFactory::Free(bitfield);
    }

private:
    // A reference, so the counts have to outlive the factory that writes to them.
    FactoryCounts& m_counts;
};

// Installs a counting factory for its scope; the local one comes back at the end (which deletes
// the counting one).
struct ScopedCountingFactory
{
    // The factory holds a reference to this member. The destructor body replaces the factory
    // before the members are destroyed, so the counts are still there for as long as the factory
    // is installed.
    FactoryCounts counts;
    ScopedCountingFactory() { Kestrave::Storage::SetBitfieldFactory(new CountingFactory(counts)); }
    ~ScopedCountingFactory()
    {
        Kestrave::Storage::SetBitfieldFactory(Kestrave::Storage::GetLocalBitfieldFactory());
    }
};

std::string Row(Vellicor::FileReaderBase& reader, Messages& messages, unsigned number,
                const std::string& text, bool heading)
{
    // Cleared first so that the returned text is this one row, however often the same Messages
    // object is used.
    messages.entries.clear();
    reader.WriteRow(number, text, heading);
    return messages.ReportText();
}

// A reader with every slot of the base.
class BaseReader : public Vellicor::FileReaderBase
{
public:
    explicit BaseReader(Vellicor::MessageReporter& reporter)
        : FileReaderBase(reporter, "base", ".*", 1)
    {}
};

TEST(FileReaderOrvantoFolder, ClaimsOfBothReaders)
{
    struct Case
    {
        const char* path;
        bool orvanto;
        bool tsr;
    };
    // The folder name must be a whole path component with a separator on both sides: "/a/orvanto"
    // lacks the one after it and "orvanto/x.log" the one before it. An archive ending has to close
    // the name, which rules out "a.tsr.bak". One path satisfies both readers, so neither claim
    // excludes the other.
    const Case cases[] = {
        {"/a/Orvanto/x.log", true, false},    {"/a/orvanto/x.log", true, false},
        {"/A/ORVANTO/sub/x", true, false},    {"/a/orvantox/x.log", false, false},
        {"/a/myorvanto/x.log", false, false}, {"/a/orvanto", false, false},
        {"orvanto/x.log", false, false},      {"a.TSR", false, true},
        {"/g/b.ax2maps", false, true},        {"/g/c.AX2Archive", false, true},
        {"/g/d.ax2assets", false, true},      {"/g/e.ax2data", false, true},
        {"/g/f.ax2mod", false, true},         {"/a/Orvanto/base.tsr", true, true},
        {"a.tsr.bak", false, false},          {"atsr", false, false},
        {"/g/b.ax2map", false, false},        {"/g/b.ax2", false, false},
    };
    Messages messages;
    Vellicor::FileReaderOrvantoFolder orvanto(messages.reporter, "orvanto");
    Vellicor::FileReaderTsrFile tsr(messages.reporter, "tsr");
    // Filled in the order of the calls, because Files is compared as a sequence and Match appends
    // each path it claims.
    std::vector<std::string> orvantoClaims, tsrClaims;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        boost::smatch results;
        EXPECT_EQ(orvanto.Match(c.path, results), c.orvanto);
        EXPECT_EQ(tsr.Match(c.path, results), c.tsr);
        if (c.orvanto)
            orvantoClaims.push_back(c.path);
        if (c.tsr)
            tsrClaims.push_back(c.path);
    }
    EXPECT_EQ(orvanto.Files(), orvantoClaims);
    EXPECT_EQ(tsr.Files(), tsrClaims);
    // Both readers' files are archived.
    EXPECT_TRUE(orvanto.IncludeInArchive());
    EXPECT_TRUE(tsr.IncludeInArchive());
}

TEST(FileReaderOrvantoFolder, ParseTimestampOfBothChangesNothing)
{
    Messages messages;
    BaseReader base(messages.reporter);
    Vellicor::FileReaderOrvantoFolder orvanto(messages.reporter, "orvanto");
    Vellicor::FileReaderTsrFile tsr(messages.reporter, "tsr");
    const Kestrave::Time::Timestamp start = 1000000000000000000;
    const std::string stamped = "12:34:56.789 reading archive";

    // The base reader takes the stamp off the line and moves the timestamp.
    Kestrave::Time::Timestamp baseTime = start;
    std::string baseLine = stamped;
    base.ParseLine(&baseTime, &baseLine);
    // A control with assertions that stop the test: unless the base reader takes this stamp, an
    // unchanged line from the other two readers would prove nothing.
    ASSERT_NE(baseTime, start);
    ASSERT_EQ(baseLine, " reading archive");

    for (Vellicor::FileReaderBase* reader :
         std::vector<Vellicor::FileReaderBase*>{&orvanto, &tsr}) {
        SCOPED_TRACE(reader->Label());
        Kestrave::Time::Timestamp time = start;
        std::string line = stamped;
        reader->ParseTimestamp(&time, &line);
        reader->ParseLine(&time, &line);
        EXPECT_EQ(time, start);
        EXPECT_EQ(line, stamped);
        EXPECT_FALSE(reader->ReadHeader(&time, "/nowhere"));
        EXPECT_TRUE(reader->ProcessFile("/nowhere"));
    }
}

TEST(FileReaderTsrFile, HeadingAndFileRows)
{
    ScratchFolder scratch;
    const int32_t K = Kestrave::Storage::GetChunkSize();
    int64_t halfL = 0;
    // Chunks 0 and 2 of four are present. The expected share is 50.00 because it counts chunks;
    // counted in bytes, 2 of 3.5 chunks would be 57.14.
    const std::string half = WritePartialFile(scratch.Path("Game/half.tsr"), 12, "1010", &halfL);
    // A plain copy of the whole data of three chunks, opened as a partial file, gets an
    // all-present bitmap byte: its five bits past the chunk count are set too.
    const int64_t completeL = 2 * int64_t(K) + K / 2;
    const std::string complete =
        scratch.File("Game/complete.ax2data", std::string(size_t(completeL), 'd'));
    {
        std::unique_ptr<Kestrave::Storage::PartialFile> file(
            Kestrave::Storage::PartialFile::Open(complete.c_str(), completeL, -3, nullptr));
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->IsComplete());
        ASSERT_TRUE(file->Close());
    }
    // The bitmap byte directly follows the data. All eight bits are set though only three stand
    // for chunks, so the 100.00 expected below also shows that the spare bits are not counted.
    ASSERT_EQ(ReadBytes(complete).substr(size_t(completeL), 1), "\xff");
    const std::string plain = scratch.File("Game/plain.ax2maps", std::string(1000, 'p'));
    const std::string tiny = scratch.File("Game/tiny.tsr", "");
    const std::string missing = scratch.Path("Game/removed.tsr");
    const std::string folder = scratch.Folder("Game/folder.tsr");
    // Tails that look like footers but describe no file: each gets the plain-file row.
    const std::string huge = scratch.File("Game/huge.tsr", Footer(int64_t(1) << 36, 64, 5));
    // Room for the data and the footer but none for a bitmap byte: 100 + 24 = 124 bytes.
    const std::string shortBitmap =
        scratch.File("Game/short.tsr", std::string(100, 'x') + Footer(100, K, 5));
    // Here the bitmap byte is present, making 125 bytes, so the chunk size of 0 is what rules the
    // footer out. The next file does the same with a negative chunk size.
    const std::string noChunkSize =
        scratch.File("Game/zero.tsr", std::string(100, 'x') + '\x01' + Footer(100, 0, 5));
    const std::string negativeChunk =
        scratch.File("Game/negative.tsr", std::string(100, 'x') + '\x01' + Footer(100, -K, 5));
    const std::string negativeSize = scratch.File("Game/below.tsr", Footer(-8, K, 5));
    // A trailer without chunks: its version and size, and no percentage.
    const std::string empty = scratch.File("Game/empty.tsr", Footer(0, K, 9));
    const std::string odd = scratch.File("Game/a<b>&c.tsr", std::string(7, 'o'));

    struct Case
    {
        std::string path;
        std::string cells;
        // Whether writing the row should make a bitmap at all; a rejected footer must be turned
        // down before that point.
        bool createsMap;
    };
    // Cells are version, size and percentage. Without a valid footer the version is -1, the size
    // is that of the file on disk and the share is -1.00. A missing file or a folder has no size
    // either, so it shows -1 there too.
    const std::vector<Case> cases = {
        {half, "<td>12</td><td>" + std::to_string(halfL) + "</td><td>50.00</td>", true},
        {complete, "<td>-3</td><td>" + std::to_string(completeL) + "</td><td>100.00</td>", true},
        {plain, "<td>-1</td><td>1000</td><td>-1.00</td>", false},
        {tiny, "<td>-1</td><td>0</td><td>-1.00</td>", false},
        {missing, "<td>-1</td><td>-1</td><td>-1.00</td>", false},
        {folder, "<td>-1</td><td>-1</td><td>-1.00</td>", false},
        {huge, "<td>-1</td><td>24</td><td>-1.00</td>", false},
        {shortBitmap, "<td>-1</td><td>124</td><td>-1.00</td>", false},
        {noChunkSize, "<td>-1</td><td>125</td><td>-1.00</td>", false},
        {negativeChunk, "<td>-1</td><td>125</td><td>-1.00</td>", false},
        {negativeSize, "<td>-1</td><td>24</td><td>-1.00</td>", false},
        {empty, "<td>9</td><td>0</td><td>-1.00</td>", true},
    };

    Messages messages;
    Vellicor::FileReaderTsrFile reader(messages.reporter, "Archives");
    EXPECT_EQ(Row(reader, messages, 3, "Archives", true),
              "<tr><td>Archives</td><td>Game Version</td><td>Logical Size</td>"
              "<td>Percent Local</td></tr>\n");

    // Installed after the sample files were written, so the counts cover only what the reader
    // does.
    ScopedCountingFactory factory;
    // The baseline for spotting a file left open; each row must bring the count back to this
    // number.
    const size_t descriptors = OpenDescriptors();
    unsigned number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string before = ReadBytes(c.path);
        const int creates = factory.counts.creates;
        EXPECT_EQ(Row(reader, messages, number, c.path, false),
                  "<tr><td>file#" + std::to_string(number) + " " + c.path + "</td>" + c.cells +
                      "</tr>\n");
        // Compared with the count before the row, since the totals keep growing over the cases.
        EXPECT_EQ(factory.counts.creates > creates, c.createsMap);
        // Every map is freed through the factory, the file is closed and never written.
        EXPECT_EQ(factory.counts.frees, factory.counts.creates);
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_EQ(ReadBytes(c.path), before);
        ++number;
    }
    // The row must not leave a lock file behind beside a partial file that nobody else has open.
    EXPECT_FALSE(std::filesystem::exists(half + ".lock"));

    // The path is escaped in its cell.
    EXPECT_EQ(Row(reader, messages, 40, odd, false),
              "<tr><td>file#40 " + scratch.Root() +
                  "/Game/a&lt;b&gt;&amp;c.tsr</td><td>-1</td><td>7</td><td>-1.00</td></tr>\n");
}

TEST(FileReaderTsrFile, PartialFileHeldOpenByItsWriter)
{
    // The writer keeps the file and its lock; the reader reads the flushed bitmap beside it and
    // leaves the lock to the writer.
    ScratchFolder scratch;
    const int32_t K = Kestrave::Storage::GetChunkSize();
    const std::string path = scratch.Path("Game/live.ax2mod");
    // Eight whole chunks make the shares easy to follow: one chunk is 12.50 percent and two are
    // 25.00.
    const int64_t L = 8 * int64_t(K);
    std::unique_ptr<Kestrave::Storage::PartialFile> writer(
        Kestrave::Storage::PartialFile::Open(path.c_str(), L, 4, nullptr));
    ASSERT_TRUE(writer);
    ASSERT_FALSE(writer->IsReadOnly());
    const std::string chunk(size_t(K), 'w');
    ASSERT_TRUE(writer->WriteChunks(chunk.data(), 0, K));
    // The reader looks at the file on disk, so the writer's bitmap has to be flushed before the
    // first row can show the chunk.
    ASSERT_TRUE(writer->FlushLocality());

    Messages messages;
    Vellicor::FileReaderTsrFile reader(messages.reporter, "Archives");
    EXPECT_EQ(Row(reader, messages, 1, path, false), "<tr><td>file#1 " + path +
                                                         "</td><td>4</td><td>" + std::to_string(L) +
                                                         "</td><td>12.50</td></tr>\n");
    // Reading the row must not take the lock away: the lock file is still there and the writer can
    // go on to write its second chunk.
    EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
    EXPECT_FALSE(writer->IsReadOnly());
    ASSERT_TRUE(writer->WriteChunks(chunk.data(), K, K));
    ASSERT_TRUE(writer->Close());
    EXPECT_EQ(Row(reader, messages, 1, path, false), "<tr><td>file#1 " + path +
                                                         "</td><td>4</td><td>" + std::to_string(L) +
                                                         "</td><td>25.00</td></tr>\n");
}

TEST(FileReaderTsrFile, FolderWalkWithBothReadersInAList)
{
    ScratchFolder scratch;
    int64_t L = 0;
    const std::string partial =
        WritePartialFile(scratch.Path("Orvanto/Data/base.tsr"), 2, "10", &L);
    const std::string maps = scratch.File("Games/Ax2/world.AX2Maps", "maps");
    const std::string log = scratch.File("Orvanto/Logs/agent.log", "log");
    const std::string odd = scratch.File("Orvanto/odd <&> 'name'.txt", "odd");
    // Neither this file nor the next fits a reader, so both must be missing from the lists and
    // must not stop the walk.
    scratch.File("Games/Ax2/readme.txt", "readme");
    scratch.File("Games/Ax2/world.ax2maps.bak", "old");

    // The archive-file reader first, so that an archive below an orvanto folder is its.
    Messages messages;
    std::vector<std::unique_ptr<Vellicor::FileReaderBase>> readers;
    readers.emplace_back(new Vellicor::FileReaderTsrFile(messages.reporter, "Archives"));
    readers.emplace_back(new Vellicor::FileReaderOrvantoFolder(messages.reporter, "Orvanto"));
    Vellicor::FileClassifier classifier(
        messages.reporter,
        [&readers](const std::string& path) -> Vellicor::FileReaderBase* {
            // Match records the path in the reader that claims it, so the search has to stop at
            // the first hit. Asking the second reader as well would list base.tsr in both tables.
            for (auto& reader : readers) {
                boost::smatch results;
                if (reader->Match(path, results))
                    return reader.get();
            }
            return nullptr;
        },
        {});
    // The readers are given the classifier's file table before the walk starts to queue files.
    for (auto& reader : readers)
        reader->UseFileTable(classifier.Table());
    Vellicor::FolderWalker walker(
        messages.reporter, [&](const std::string& path, const Vellicor::WalkedFile& file) {
            const Kestrave::File::FileInfo* info = file.Info();
            // An entry without file information is passed over with a result of true, so that it
            // does not count as a failure of the walk.
            return info == nullptr || classifier.QueueFile(path, Vellicor::FactsOf(*info));
        });
    ASSERT_TRUE(walker.QueuePath(scratch.Root(), 0));
    // The walker's callback queues files in the classifier, so either side may still have work
    // when the other is done. The loop ends only when both are empty.
    while (walker.HasWork() || classifier.HasWork()) {
        ASSERT_TRUE(classifier.ProcessQueue());
        ASSERT_TRUE(walker.ProcessQueue());
    }
    // Sorting makes the lists independent of the order in which the folders were read; the exact
    // comparisons and the file numbers below rely on it.
    for (auto& reader : readers)
        reader->SortFiles();

    EXPECT_EQ(readers[0]->Files(), (std::vector<std::string>{maps, partial}));
    EXPECT_EQ(readers[1]->Files(), (std::vector<std::string>{log, odd}));

    messages.entries.clear();
    unsigned counter = 1;
    for (auto& reader : readers)
        ASSERT_TRUE(reader->WriteHtml(&counter));
    // One counter runs through both tables: it starts at 1, four files use 1 to 4, and 5 is the
    // next free number.
    EXPECT_EQ(counter, 5u);
    const std::string tables = messages.ReportText();
    EXPECT_NE(tables.find("<td>file#1 " + maps + "</td><td>-1</td><td>4</td><td>-1.00</td>"),
              std::string::npos)
        << tables;
    EXPECT_NE(tables.find("<td>file#2 " + partial + "</td><td>2</td><td>" + std::to_string(L) +
                          "</td><td>50.00</td>"),
              std::string::npos)
        << tables;

    // The tables need a single root element to form an XML document. The page is written after the
    // walk, so it does not turn up among the walked files.
    const std::string page =
        scratch.File("page.html", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>\n" + tables +
                                      "</body></html>\n");
    // Preset to a failing value, so the check below passes only once a status of 0 has been
    // stored.
    int status = -1;
    // xmllint with --noout prints only its complaints, and the redirection brings them into the
    // output shown on failure. The file name with markup characters and quotes makes this a test
    // of the escaping, since one raw character such as '<' would break the parse.
    const std::string output = TestCollector::RunCommand(
        "xmllint --noout " + TestCollector::ShellQuote(page) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << output << tables;
}

} // namespace
