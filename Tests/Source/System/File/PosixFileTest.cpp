// POSIX file layer: opens and their codes and messages, reads and writes, listings, path forms,
// folders, moving, copying, attributes, preallocation and the refusal to act on cut paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "Support/AssertRecorder.h"
#include "Support/HiddenListedTypes.h"
#include "Support/TempFolder.h"
#include "System/Debug/LeakTracking.h"
#include "System/File/File.h"
#include "System/File/File_Posix.h"
#include "System/String/String.h"

namespace {

using namespace Kestrave::File;
using FileTest::LastErrno;
using FileTest::LastError;
using FileTest::Listing;
using FileTest::PathExists;
using FileTest::ReadFile;
using FileTest::TopMessage;
using FileTest::WriteFile;
using TestSupport::TempFolder;

// Builds an expected message with the number before the path, so the format must hold %d first and
// %s second: "Posix Open (%d) - %s" with 2 and "/t/a" gives "Posix Open (2) - /t/a". A result over
// 2047 characters would be cut.
std::string Message(const char* format, int error, const std::string& path)
{
    char text[2048];
    std::snprintf(text, sizeof(text), format, error, path.c_str());
    return text;
}

// The system tells the mask only as the answer to setting a new one, so it becomes 0 for a moment
// and is then put back. The mask belongs to the whole process: a file made by another thread
// between the two calls would get unmasked permissions.
mode_t CurrentUmask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Follows links and keeps the file type bits, so callers mask the result with 0777 or 07777. A
// path that cannot be read gives 0, so a check that bits are clear needs a file known to exist.
mode_t ModeOf(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// Answers -1 when the path cannot be read, which keeps a missing file apart from an empty one.
off_t SizeOf(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// GoogleTest builds a new fixture object for each test, so the tests do not share m_Dir.
class PosixFile : public ::testing::Test
{
protected:
    // The error record belongs to the thread and outlives a test. Without the clearing, a code
    // left by an earlier test could satisfy a check here or break one that expects 0.
    void SetUp() override { FileTest::ClearErrors(); }

    TempFolder m_Dir;
};

// ---- Open -------------------------------------------------------------------------------------

TEST_F(PosixFile, OpenModesAndTheirCodesAndMessages)
{
    // What stands at the path before the open; the loop below makes it with plain system calls.
    enum Setup
    {
        Missing,
        ExistingFile,
        ExistingFolder,
    };
    struct Case
    {
        Setup setup;
        // Flags added together: the low four bits ask for access, the higher ones say how the file
        // is opened or made. 0x1402 is 0x1000 (openExisting) + 0x400 (createAlways) + 0x2 (write).
        uint32_t mode;
        bool ok;
        int32_t code;
        int error;           // the system error number in the message, 0 for none
        const char* message; // printf form with (error, path), or a plain text; null for none
        int64_t size;        // the file's size afterwards, -1 when it must not exist
    };
    // A folder fails in two ways: with openExisting the code is 2 and the message speaks of a
    // missing file, without it the code is 4. The size 0 in the folder rows is not compared with
    // anything; it only keeps them out of the "must not exist" check, which a negative size
    // selects.
    const Case cases[] = {
        {Missing, 0x1, true, 0, 0, nullptr, 0}, // no openExisting: the file is made
        {Missing, 0x1001, false, 4, ENOENT, "Posix Open (%d) - %s", -1},
        {Missing, 0x1400, false, 8, 0, nullptr, -1}, // no access bit: bad mode (below)
        {Missing, 0x1402, true, 0, 0, nullptr, 0},   // createAlways wins over openExisting
        {ExistingFolder, 0x1001, false, 2, EISDIR, "Posix Read (%d) - File not found - %s", 0},
        {ExistingFolder, 0x1, false, 4, EISDIR, "Posix Open (%d) - %s", 0},
        {ExistingFile, 0x1, true, 0, 0, nullptr, 10},
        {ExistingFile, 0x4, true, 0, 0, nullptr, 10},  // share-read counts as read
        {ExistingFile, 0x8, true, 0, 0, nullptr, 10},  // share-write counts as write
        {ExistingFile, 0x102, true, 0, 0, nullptr, 0}, // truncate
        {ExistingFile, 0x402, true, 0, 0, nullptr, 0}, // createAlways truncates
        {ExistingFile, 0x802, false, 4, EEXIST, "Posix Open (%d) - %s", 10},
        {ExistingFile, 0x0, false, 8, 0, "Posix Open - Bad file mode - %s", 10},
    };
    // Gives each row its own path, so no row meets a file left by the one before. It is raised
    // after the trace text is built, so the trace and the file name carry the same number.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << index << " mode 0x" << std::hex << c.mode);
        std::string path = m_Dir.Path("case" + std::to_string(index++));
        if (c.setup == ExistingFile)
            WriteFile(path, "0123456789");
        if (c.setup == ExistingFolder) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        }
        // SetUp runs once for the whole test, so each row has to start from an empty record
        // itself.
        FileTest::ClearErrors();
        TestSupport::AssertRecorder recorder;

        // Starts as a pointer that is not null, so the null check after a failed open proves that
        // Open wrote the null itself.
        StreamRecord* stream = reinterpret_cast<StreamRecord*>(1);
        bool ok = Open(path.c_str(), c.mode, &stream);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            ASSERT_NE(stream, nullptr);
            EXPECT_STREQ(stream->path, path.c_str());
            // The stream keeps the mode exactly as it was passed, including the bits that mattered
            // only while opening.
            EXPECT_EQ(stream->mode, static_cast<int32_t>(c.mode));
            EXPECT_EQ(GetStreamInfo(stream)->size, c.size);
            EXPECT_TRUE(Close(stream));
        } else {
            EXPECT_EQ(stream, nullptr);
            EXPECT_EQ(LastError(), c.code);
        }
        // Three cases: a message with a system error number, one without, and null, where the text
        // is not checked. The 0x1400 row is of the last kind; its code 8 is still compared above.
        if (c.message && c.error) {
            EXPECT_EQ(TopMessage(), Message(c.message, c.error, path));
            EXPECT_EQ(FileTest::TopCategory(), kErrorCategory);
            EXPECT_EQ(LastErrno(), c.error);
        } else if (c.message) {
            // This text has no %d, and Message() passes the number first, so the expected string
            // is joined by hand.
            EXPECT_EQ(TopMessage(), "Posix Open - Bad file mode - " + path);
        }
        // The assertion must be seen exactly when none of the low four bits is set: 0x1400 & 0xF
        // and 0x0 & 0xF are 0, while 0x4 and 0x8 count as access and must not raise it.
        EXPECT_EQ((c.mode & 0xF) == 0, recorder.Saw("read || write"));
        if (c.size < 0) {
            EXPECT_FALSE(PathExists(path));
        } else if (c.setup != ExistingFolder) {
            // Measured after the stream is closed and straight from the system, so a truncation is
            // seen on the disk: 10 bytes become 0 for mode 0x102, and stay 10 for the refused
            // 0x802.
            EXPECT_EQ(SizeOf(path), c.size);
        }
    }
}

TEST_F(PosixFile, NewFilesAreNotExecutable)
{
    std::string path = m_Dir.Path("new");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x2, &stream));
    Close(stream);
    // The file is asked for with 0666 and the system takes away the mask's bits: with a mask of
    // 022 that leaves 0644. An execute bit would show up as a difference here.
    EXPECT_EQ(ModeOf(path) & 0777, 0666 & ~CurrentUmask());
}

TEST_F(PosixFile, AppendAndDeleteOnOpen)
{
    std::string path = m_Dir.Path("f");
    WriteFile(path, "abc");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1203, &stream)); // read, write, append, openExisting
    int32_t count = 3;
    // A fresh stream starts at position 0, so without the append flag these three bytes would
    // replace "abc" instead of following it.
    ASSERT_TRUE(Write(stream, "def", &count));
    Close(stream);
    EXPECT_EQ(ReadFile(path), "abcdef");

    ASSERT_TRUE(Open(path.c_str(), 0x1081, &stream)); // read, deleteOnOpen
    // The name is gone as soon as Open returns, not first at the close. POSIX keeps the data of a
    // removed file until its last descriptor is closed, which lets the read below work.
    EXPECT_FALSE(PathExists(path));
    // Six bytes plus a zero that ends the string for the comparison, since the read adds no
    // terminator that this test could count on.
    char data[7] = {};
    EXPECT_TRUE(ReadAtAll(stream, data, 0, 6, 0)); // the descriptor stays usable
    EXPECT_STREQ(data, "abcdef");
    Close(stream);
}

TEST_F(PosixFile, ExclusiveLockOnOpen)
{
    std::string path = m_Dir.Path("locked");
    WriteFile(path, "x");
    // The switch is not part of a stream: it stays on for later opens, in other tests too, until
    // it is set back at the end.
    s_lockOnOpen = true;
    StreamRecord* holder = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1002, &holder));
    StreamRecord* second = nullptr;
    // The lock also holds between two streams of one process, and the stream that has it stays
    // open during this attempt.
    EXPECT_FALSE(Open(path.c_str(), 0x1002, &second));
    EXPECT_EQ(LastError(), kErrorOpenFailed);
    // A refused lock gives the bare text, without the number and path that other failed opens put
    // in their message.
    EXPECT_EQ(TopMessage(), "Posix Open");
    EXPECT_TRUE(Open(path.c_str(), 0x1006, &second)); // with share-read no lock is taken
    // Closed before the next check, so that the lock found there can only be the holder's.
    Close(second);
    EXPECT_TRUE(IsFileLocked(path.c_str()));
    Close(holder);

    FileTest::ClearErrors();
    EXPECT_FALSE(IsFileLocked(path.c_str())); // the test open succeeded: not locked
    // "Not locked" leaves a code as well, so a code after a false answer does not tell a free file
    // from a failed check.
    EXPECT_EQ(LastError(), kErrorInvalid);
    EXPECT_FALSE(IsFileLocked((m_Dir.Path("missing")).c_str()));
    s_lockOnOpen = false;
}

// ---- Reads and writes -------------------------------------------------------------------------

TEST_F(PosixFile, ReadsAcrossTheEndSucceedWithEndOfFile)
{
    std::string path = m_Dir.Path("ten");
    WriteFile(path, "0123456789");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1001, &stream));

    char data[32] = {};
    int32_t count = 20;
    // Twenty bytes asked at offset 4 of a 10-byte file: 10 - 4 = 6 arrive. The call still
    // succeeds, count is lowered to 6, and the end of the file shows only in the code and message.
    EXPECT_TRUE(ReadAt(stream, data, 4, &count, 0));
    EXPECT_EQ(count, 6);
    EXPECT_STREQ(data, "456789");
    EXPECT_EQ(LastError(), kErrorEndOfFile);
    std::string message = TopMessage();
    // rfind from position 0 is a "starts with" check. The number between the brackets is left
    // open; only the text before and after it is fixed.
    EXPECT_EQ(message.rfind("Posix Read (", 0), 0u) << message;
    EXPECT_NE(message.find(") - End of File - " + path), std::string::npos) << message;

    // Cleared so that the 0 expected below shows that a read that gets its full count sets no
    // code.
    FileTest::ClearErrors();
    count = 4;
    // Reading at an offset has not moved the stream's position: had it gone to 10, nothing would
    // be left here and count would come back as 0.
    EXPECT_TRUE(Read(stream, data, &count)); // the current position
    EXPECT_EQ(count, 4);
    EXPECT_EQ(LastError(), 0);
    // Position 4 leaves 6 bytes of the 10 asked for. The "All" forms answer false for a short
    // read, where Read and ReadAt answer true with a smaller count.
    EXPECT_FALSE(ReadAll(stream, data, 10));
    count = 5;
    // Starting wholly past the end is still a success, with count 0, so callers must look at count
    // and not just at the result.
    EXPECT_TRUE(ReadAt(stream, data, 100, &count, 0));
    EXPECT_EQ(count, 0);
    // Offset 8 leaves 2 of the 4 bytes wanted.
    EXPECT_FALSE(ReadAtAll(stream, data, 8, 4, 0));
    Close(stream);
}

TEST_F(PosixFile, WritesKeepTheStreamInformationCurrent)
{
    std::string path = m_Dir.Path("w");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x3, &stream));
    // A stream keeps a copy of the file's information, and infoValid tells whether that copy may
    // be used. Opening fills it.
    ASSERT_TRUE(stream->infoValid);
    int32_t count = 0;
    // Because no byte is written, the kept copy stays valid; the 5-byte write below drops it.
    EXPECT_TRUE(Write(stream, "", &count)); // nothing to write: done at once
    EXPECT_TRUE(stream->infoValid);
    count = 5;
    ASSERT_TRUE(WriteAt(stream, "hello", 3, &count, 0));
    EXPECT_EQ(count, 5);
    EXPECT_FALSE(stream->infoValid);
    // The copy was dropped, so this call reads the information again: offset 3 + 5 bytes = 8. From
    // here on the stream has a valid copy holding 8.
    EXPECT_EQ(GetStreamInfo(stream)->size, 8);
    EXPECT_STREQ(GetStreamInfo(stream)->name, path.c_str());

    // A change made by someone else shows only in a stream opened with share-write.
    StreamRecord* shared = nullptr;
    // 0x1009 is openExisting (0x1000) + share-write (0x8) + read (0x1).
    ASSERT_TRUE(Open(path.c_str(), 0x1009, &shared));
    EXPECT_EQ(GetStreamInfo(shared)->size, 8);
    EXPECT_EQ(GetStreamInfo(stream)->size, 8);
    // Cuts the file and writes 13 bytes through a descriptor of its own, which neither stream is
    // told about.
    WriteFile(path, "0123456789abc");
    EXPECT_EQ(GetStreamInfo(shared)->size, 13);
    // Still the 8 read earlier: without share-write the valid copy is returned and the system is
    // not asked again.
    EXPECT_EQ(GetStreamInfo(stream)->size, 8);
    Close(shared);

    ASSERT_TRUE(SetEOF(stream, 4, 0));
    EXPECT_EQ(SizeOf(path), 4);
    int64_t position = 0;
    // The last argument says what the offset is measured from: 2 is the end, so 4 + 0 = 4 after
    // the cut above. In the failing call further down it is 0, the start, and -5 lies before the
    // first byte.
    ASSERT_TRUE(SetPos(stream, 0, 2));
    ASSERT_TRUE(GetPos(stream, &position));
    EXPECT_EQ(position, 4);
    FileTest::ClearErrors();
    EXPECT_FALSE(SetPos(stream, -5, 0));
    EXPECT_EQ(LastError(), kErrorInvalid);
    Close(stream);
}

// Runs in a child with a file-size limit of 50 bytes and SIGXFSZ ignored.
int FileSizeLimitChild()
{
    // The default action of this signal ends the process. When it is ignored, a write beyond the
    // limit fails with EFBIG instead, which is the error under test.
    signal(SIGXFSZ, SIG_IGN);
    TempFolder dir;
    std::string path = dir.Path("limited");
    std::string source = dir.Path("source");
    std::string target = dir.Path("target");
    // Must be written before the limit is set, since its 100 bytes are more than the 50 allowed
    // afterwards.
    WriteFile(source, std::string(100, 's'));
    // Both the soft and the hard limit. An ordinary process cannot raise its hard limit again, so
    // this must not be done in the process that runs the other tests.
    struct rlimit limit = {50, 50};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 10;

    int failures = 0;
    // The parent sees just the exit code and the standard error text, so an EXPECT failing in the
    // child would be lost. Failures are counted for the exit code instead, and each is named on
    // standard error.
    auto check = [&](bool condition, const char* what) {
        if (!condition) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };

    // The system takes the first 50 bytes, then refuses: the loop went on after the part.
    StreamRecord* stream = nullptr;
    check(Open(path.c_str(), 0x2, &stream), "open");
    // Built by hand and sent to the stack directly, because the request's count shows the part
    // that was done, while Write hides it from its caller when it fails.
    StackRequest request{};
    request.op = Op::Write;
    request.stream = stream;
    char data[100] = {};
    request.buffer = data;
    request.count = 100;
    request.offset = -1;
    StackedFileRef stack;
    GetFileStack(&stack);
    check(!StackCall(&stack, &request), "write fails");
    // On failure count tells the bytes that did reach the file: 50 of 100.
    check(request.count == 50, "50 bytes done");
    // Errors without a code of their own are reported as kErrorSystemBase plus the system's
    // number; the bare number is kept apart as lastErrno.
    check(LastError() == kErrorSystemBase + EFBIG, "code");
    check(LastErrno() == EFBIG, "errno");
    check(TopMessage() == Message("Posix Write (%d) - %s", EFBIG, path), "message");
    int32_t count = 10;
    // The file already stands at the limit, so not one more byte fits. A failed Write leaves the
    // caller's count at 10 instead of putting the number of bytes done there.
    check(!Write(stream, data, &count) && count == 10, "front leaves the count");
    check(!SetEOF(stream, 100, 0) && LastError() == kErrorInvalid, "SetEOF past the limit");

    // A copy that cannot be written leaves no partial target and the source untouched.
    check(!Copy(source.c_str(), target.c_str(), false), "copy fails");
    check(!PathExists(target), "target removed");
    check(ReadFile(source) == std::string(100, 's'), "source kept");

    // Preallocation by writing fails with code 9.
    PreallocParams params;
    InitPreallocParams(&params);
    // Far above the limit, so writing the first chunk already fails.
    params.size = 2000000;
    check(!PreallocateSlow(stream, &params), "preallocation fails");
    // The caller gets preallocation's own code here, not the system code with EFBIG that the plain
    // write gave.
    check(LastError() == kErrorNotSupported, "preallocation code");
    check(TopMessage() == "PreallocateSlow - filewrite - " + path, "preallocation message");
    Close(stream);
    return failures;
}

TEST_F(PosixFile, PartialAndFailingWritesUnderAFileSizeLimit)
{
    // This style runs the test program anew for the child instead of going on from a plain fork,
    // so threads that already run in the parent cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's count of failures becomes its exit code, so 0 means that each check held. The
    // limit and the ignored signal end with the child.
    EXPECT_EXIT(std::exit(FileSizeLimitChild()), ::testing::ExitedWithCode(0), "");
}

TEST_F(PosixFile, BrokenStreamArgumentsAreAssertions)
{
    // While the recorder is in place, a failed assertion is noted and the call goes on to return
    // false, so the test can look at both.
    TestSupport::AssertRecorder recorder;
    EXPECT_FALSE(Close(nullptr));
    EXPECT_TRUE(recorder.Saw("file != NULL"));
    recorder.Clear();
    EXPECT_FALSE(Flush(nullptr));
    EXPECT_TRUE(recorder.Saw("file != NULL"));
    recorder.Clear();
    char data[4];
    int32_t count = 4;
    EXPECT_FALSE(ReadAt(nullptr, data, 0, &count, 0));
    // Set to 0 although nothing was tried, so a caller that looks just at count does not take the
    // 4 it asked for as read.
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(recorder.Saw("file != NULL && file->filefd != -1"));

    std::string path = m_Dir.Path("f");
    WriteFile(path, "abc");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1003, &stream));
    recorder.Clear();
    EXPECT_TRUE(SetCacheMode(stream, Mode::nocache));
    EXPECT_TRUE(SetCacheMode(stream, 0));
    // Neither legal value may raise an assertion. This has to be checked before the illegal one
    // below adds its own.
    EXPECT_EQ(recorder.Count(), 0u);
    // The value carries at least one bit besides nocache. Only the assertion is checked; the
    // result is left open.
    SetCacheMode(stream, 0x41);
    EXPECT_TRUE(recorder.Saw("0 == (mode & ~File::Mode::nocache)"));
    EXPECT_TRUE(Flush(stream));
    Close(stream);
}

TEST_F(PosixFile, UnsupportedSlots)
{
    StackRequest request{};
    request.op = Op::Unsupported;
    StackedFileRef stack;
    GetFileStack(&stack);
    EXPECT_FALSE(StackCall(&stack, &request));
    EXPECT_EQ(LastError(), kErrorNotSupported);
    // The unsupported slot has just set a code. It is cleared so that the 0 below speaks for the
    // sparse-file calls alone.
    FileTest::ClearErrors();
    EXPECT_FALSE(SupportsSparseFiles(m_Dir.Root().c_str()));
    std::string path = m_Dir.Path("f");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x3, &stream));
    EXPECT_FALSE(SetSparse(stream, true));
    EXPECT_FALSE(ZeroRange(stream, 0, 10));
    // These calls answer a plain false and set no code, unlike the unsupported slot above, so a
    // caller must not wait for an error code here.
    EXPECT_EQ(LastError(), 0);
    Close(stream);
}

// ---- Listings ---------------------------------------------------------------------------------

TEST_F(PosixFile, ProcessDirFastOfAnEmptyFolderCallsNothing)
{
    Listing listing;
    EXPECT_TRUE(ProcessDirFast(m_Dir.Root().c_str(), &listing, &Listing::Collect, false));
    // The system lists "." and ".." even in an empty folder; the callback must not get them.
    EXPECT_TRUE(listing.order.empty());
}

// The same listing whether the file system reports entry types or not (then every entry's own
// status is read): links are followed unless asked, a dangling link or a FIFO is left out without
// ending the listing, and each record lets the callback read the entry's information.
TEST_F(PosixFile, ProcessDirFastFollowsLinksUnlessAsked)
{
    std::string folder = m_Dir.Path("list");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    WriteFile(folder + "/file", "x");
    WriteFile(folder + "/other", "12345");
    ASSERT_EQ(::mkdir((folder + "/dir").c_str(), 0755), 0);
    // The link texts are relative and count from the folder that holds the link, not from the
    // working directory.
    ASSERT_EQ(::symlink("dir", (folder + "/linkToDir").c_str()), 0);
    ASSERT_EQ(::symlink("other", (folder + "/linkToFile").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (folder + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0644), 0);

    // Both runs must agree. When the types are hidden, the listing has to find each one from the
    // entry's own status.
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "types hidden" : "types listed");
        TestSupport::HiddenListedTypes hide(hidden);
        // The folder is passed without a trailing '/': link targets are still found.
        Listing followed;
        EXPECT_TRUE(ProcessDirFast(folder.c_str(), &followed, &Listing::Collect, false));
        // "dangling" and "pipe" appear neither here nor among the folders, and the entries listed
        // beside them are still complete.
        EXPECT_EQ(followed.SortedFiles(),
                  (std::vector<std::string>{"file", "linkToFile", "other"}));
        EXPECT_EQ(followed.SortedFolders(), (std::vector<std::string>{"dir", "linkToDir"}));
        for (const std::string& directory : followed.directories)
            EXPECT_EQ(directory, folder);
        // The type is that of the entry itself, so a followed link stays a link here even though
        // isDirectory has put linkToDir among the folders.
        EXPECT_EQ(followed.types, (std::map<std::string, EntryType>{
                                      {"dir", EntryType::directory},
                                      {"file", EntryType::file},
                                      {"linkToDir", EntryType::link},
                                      {"linkToFile", EntryType::link},
                                      {"other", EntryType::file},
                                  }));
        EXPECT_EQ(followed.sizes["file"], 1);
        EXPECT_EQ(followed.sizes["other"], 5);
        EXPECT_EQ(followed.sizes["linkToFile"], 5); // the target's

        Listing asIs;
        EXPECT_TRUE(ProcessDirFast((folder + "/").c_str(), &asIs, &Listing::Collect, true));
        // With the last argument true links are not followed: each counts as a file, linkToDir and
        // the dangling one included. The FIFO is still left out.
        EXPECT_EQ(asIs.SortedFiles(), (std::vector<std::string>{"dangling", "file", "linkToDir",
                                                                "linkToFile", "other"}));
        EXPECT_EQ(asIs.SortedFolders(), std::vector<std::string>{"dir"});
        EXPECT_EQ(asIs.types["dangling"], EntryType::link);
        // GetEntryInfo goes through the link in this mode too, so it fails for the dangling one
        // and Collect stores -1.
        EXPECT_EQ(asIs.sizes["dangling"], -1); // nothing to read behind it
    }

    // Backslashes are separators; the entry's folder is written with '/'.
    std::string backslashed = m_Dir.Root() + "\\list";
    Listing turned;
    // Collect answers false once it has one entry. The listing then ends and returns false itself,
    // the same result as for a folder that cannot be read.
    turned.stopAfter = 1;
    EXPECT_FALSE(ProcessDirFast(backslashed.c_str(), &turned, &Listing::Collect, true));
    ASSERT_EQ(turned.order.size(), 1u); // the callback's false stops the listing
    EXPECT_EQ(turned.directories[0], folder);
}

// A folder whose entries take several reads from the system is listed whole, each entry once.
TEST_F(PosixFile, ProcessDirFastListsLargeFolders)
{
    const std::string folder = m_Dir.Path("large");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        names.push_back("entry-with-a-longish-name-" + std::to_string(i));
        WriteFile(folder + "/" + names.back(), "x");
    }
    // The system gives entries in no fixed order, so both sides are sorted as text, where "-10"
    // comes before "-2".
    std::sort(names.begin(), names.end());
    Listing listing;
    EXPECT_TRUE(ProcessDirFast(folder.c_str(), &listing, &Listing::Collect, false));
    // Comparing the whole sorted vectors finds a lost entry as well as one that is reported twice.
    EXPECT_EQ(listing.SortedFiles(), names);
}

// A record made elsewhere (no open folder) is read by its joined path; one too long is refused.
TEST_F(PosixFile, GetEntryInfoOfARecordWithoutAFolder)
{
    WriteFile(m_Dir.Path("f"), "abc");
    const std::string folder = m_Dir.Root();
    FileInfo info{};
    // The join must work whether or not the folder already ends in '/'.
    for (const std::string& directory : {folder, folder + "/"}) {
        // The record only points at the two strings, so they have to outlive it.
        DirEntry entry{directory.c_str(), "f", nullptr, false};
        ASSERT_TRUE(GetEntryInfo(&entry, &info)) << directory;
        EXPECT_EQ(info.size, 3);
        EXPECT_TRUE(info.regular);
    }
    // The name alone already has PATH_MAX characters, so no join with a folder can fit.
    const std::string longName(PATH_MAX, 'n');
    DirEntry tooLong{folder.c_str(), longName.c_str(), nullptr, false};
    EXPECT_FALSE(GetEntryInfo(&tooLong, &info));
    EXPECT_EQ(LastError(), kErrorInvalid);
    DirEntry missing{folder.c_str(), "missing", nullptr, false};
    EXPECT_FALSE(GetEntryInfo(&missing, &info));
}

TEST_F(PosixFile, ProcessDirFastOfSomethingThatIsNoFolder)
{
    struct Case
    {
        std::string path;
        int error;
    };
    WriteFile(m_Dir.Path("file"), "x");
    // Two different system errors, to show that the code and the message carry the actual one and
    // not a fixed value.
    const Case cases[] = {{m_Dir.Path("missing"), ENOENT}, {m_Dir.Path("file"), ENOTDIR}};
    for (const Case& c : cases) {
        Listing listing;
        EXPECT_FALSE(ProcessDirFast(c.path.c_str(), &listing, &Listing::Collect, false));
        EXPECT_EQ(LastError(), kErrorSystemBase + c.error);
        EXPECT_EQ(TopMessage(), Message("Posix ProcessDirFast (%d) - %s", c.error, c.path));
    }
}

// ---- Paths ------------------------------------------------------------------------------------

TEST_F(PosixFile, MakeAbsolutePathNormalises)
{
    struct Case
    {
        const char* path;
        const char* result;
    };
    // Each ".." takes away the folder before it: in "/x/y/z/../../w" the first removes z and the
    // second y, which leaves "/x/w". Three forms are kept on purpose: a leading "//", a closing
    // '/', and a ".." at the very end, as in "/a/..".
    const Case cases[] = {
        {"/a/./b/../d", "/a/d"},
        {"/a//b", "/a/b"},
        {"//a", "//a"},
        {"/a/b/.", "/a/b/"},
        {"/a/..", "/a/.."},
        {"/a/b/../../c", "/c"},
        {"\\a\\b", "/a/b"},
        {"/a/./././b", "/a/b"},
        {"/x/y/z/../../w", "/x/w"},
        {"/", "/"},
        {"/a/b/c/", "/a/b/c/"},
        {"/a///b", "/a/b"},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so that a call which writes nothing cannot pass.
        char out[1024] = "junk";
        EXPECT_TRUE(MakeAbsolutePath(c.path, out, sizeof(out), false)) << c.path;
        EXPECT_STREQ(out, c.result) << c.path;
    }

    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    char out[1024];
    // A relative path is put behind the working directory before it is normalised.
    ASSERT_TRUE(MakeAbsolutePath("a/./b", out, sizeof(out), false));
    EXPECT_EQ(std::string(out), std::string(cwd) + "/a/b");

    // A result that does not fit is refused, not cut.
    FileTest::ClearErrors();
    // Room for 4 characters and the terminator: "/abc" fits exactly, while "/abcdef" needs 8
    // bytes. On a refusal the buffer is left as an empty string, so neither "junk" nor a cut path
    // remains in it.
    char small[5] = "junk";
    EXPECT_FALSE(MakeAbsolutePath("/abcdef", small, sizeof(small), false));
    EXPECT_STREQ(small, "");
    EXPECT_EQ(LastError(), kErrorInvalid);
    EXPECT_TRUE(MakeAbsolutePath("/abc", small, sizeof(small), false));
    EXPECT_STREQ(small, "/abc");
}

TEST_F(PosixFile, MakeAbsolutePathResolvesLinks)
{
    // The temporary folder may itself lie behind a link, so the expected path starts from its
    // resolved form.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(m_Dir.Root().c_str(), real), nullptr);
    ASSERT_EQ(::mkdir((m_Dir.Path("target")).c_str(), 0755), 0);
    ASSERT_EQ(::symlink("target", (m_Dir.Path("link")).c_str()), 0);
    char out[1024];
    // realpath fails for a path that does not exist. Here the part that exists is resolved and the
    // missing rest is put behind it as it stands.
    std::string path = m_Dir.Path("link/missing/x");
    ASSERT_TRUE(MakeAbsolutePath(path.c_str(), out, sizeof(out), true));
    EXPECT_EQ(std::string(out), std::string(real) + "/target/missing/x");
    ASSERT_TRUE(MakeAbsolutePath(path.c_str(), out, sizeof(out), false));
    EXPECT_EQ(std::string(out), path);
}

TEST_F(PosixFile, RootLengthAndAbsolutePaths)
{
    struct Case
    {
        const char* path;
        int32_t root;
        bool absolute;
    };
    // The root of a volume includes the separator after its name: "/Volumes/Disk" has 13
    // characters and gives 14. This holds even when the path ends there, so the root can be one
    // longer than the path, and the result must not be used as an index without a check. Case and
    // the kind of slash make no difference.
    const Case cases[] = {
        {"dir/file", 0, false},        {"/Users/x", 1, true},
        {"/Volumes/Disk/x", 14, true}, {"/volumes/Disk", 14, true},
        {"\\Volumes\\D", 11, true},    {"/Volumes", 1, true},
        {"/VolumesX/a", 1, true},      {"", 0, false},
        {nullptr, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetRootLength(c.path), c.root) << (c.path ? c.path : "null");
        EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << (c.path ? c.path : "null");
    }
}

TEST_F(PosixFile, FileInfoByPath)
{
    std::string file = m_Dir.Path("f");
    WriteFile(file, "12345");
    FileInfo info{};
    ASSERT_TRUE(GetPathInfo(file.c_str(), &info));
    // Information read by path has no name, whereas a stream's information gives the path it was
    // opened with.
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.sparseSize, 5);
    EXPECT_EQ(info.attributes, kAttributeNormal);
    EXPECT_EQ(info.type, kTypeFile);
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(info.time, info.modificationTime);

    ASSERT_TRUE(GetPathInfo(m_Dir.Root().c_str(), &info));
    EXPECT_EQ(info.attributes, kAttributeDirectory);
    EXPECT_EQ(info.type, kTypeDirectory);
    EXPECT_FALSE(info.regular);

    EXPECT_FALSE(GetPathInfo((m_Dir.Path("missing")).c_str(), &info));
    // A missing path gets the general invalid code here, not the not-found code that Copy gives
    // for a missing source.
    EXPECT_EQ(LastError(), kErrorInvalid);
    EXPECT_EQ(GetFileType((m_Dir.Path("missing")).c_str()), kTypeNone);
    EXPECT_EQ(GetFileType(file.c_str()), kTypeFile);
    EXPECT_EQ(GetFileType(m_Dir.Root().c_str()), kTypeDirectory);
}

TEST_F(PosixFile, FreeSpaceOfAPathThatDoesNotExistYet)
{
    // The answer has to come from a folder further up that does exist, so space can be checked
    // before anything is made.
    EXPECT_GT(GetFreeSpace((m_Dir.Path("not/yet/there")).c_str()), 0);
    // 0 stands for failure as well as for a full volume; the code tells them apart.
    EXPECT_EQ(GetFreeSpace(""), 0);
    EXPECT_EQ(LastError(), kErrorInvalid);
    EXPECT_EQ(GetFreeSpace(nullptr), 0);
}

TEST_F(PosixFile, WorkingDirectory)
{
    char before[PATH_MAX];
    ASSERT_TRUE(GetWorkingDirectory(before, sizeof(before)));
    // Two bytes hold "/" and the terminator and nothing longer, so this check needs a working
    // directory other than the root folder.
    char small[2] = "x";
    EXPECT_FALSE(GetWorkingDirectory(small, sizeof(small)));
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(SetWorkingDirectory(nullptr));
    EXPECT_EQ(LastError(), kErrorInvalid);

    ASSERT_TRUE(SetWorkingDirectory(m_Dir.Root().c_str()));
    char now[PATH_MAX];
    char real[PATH_MAX];
    ASSERT_TRUE(GetWorkingDirectory(now, sizeof(now)));
    // The system reports the working directory with links resolved, so it is compared with the
    // resolved form and not with the path that was set.
    ASSERT_NE(::realpath(m_Dir.Root().c_str(), real), nullptr);
    EXPECT_STREQ(now, real);
    // The working directory belongs to the whole process; left as it is, later tests would run
    // inside a temporary folder.
    ASSERT_TRUE(SetWorkingDirectory(before));
}

// ---- Folders ----------------------------------------------------------------------------------

TEST_F(PosixFile, CreateDirectory)
{
    std::string nested = m_Dir.Path("a/b/c");
    EXPECT_FALSE(CreateDirectory(nested.c_str(), false)); // its parent is missing
    EXPECT_EQ(LastError(), 0);                            // and no code is set
    EXPECT_TRUE(CreateDirectory(nested.c_str(), true));
    EXPECT_TRUE(IsDirectory(nested.c_str()));
    EXPECT_TRUE(CreateDirectory(nested.c_str(), true)); // exists already
    EXPECT_TRUE(CreateDirectory((m_Dir.Path("a\\b\\d")).c_str(), true));
    EXPECT_TRUE(IsDirectory((m_Dir.Path("a/b/d")).c_str()));
    // An empty path names nothing to make and counts as done, unlike null, which is refused below.
    EXPECT_TRUE(CreateDirectory("", true));

    // Through a file where a folder is expected.
    WriteFile(m_Dir.Path("a/file"), "x");
    EXPECT_FALSE(CreateDirectory((m_Dir.Path("a/file/d")).c_str(), true));
    EXPECT_EQ(LastError(), kErrorInvalid);
    // Something exists at this path, but it is a file. "Exists already" is a success only for a
    // folder.
    EXPECT_FALSE(CreateDirectory((m_Dir.Path("a/file")).c_str(), false));
    EXPECT_FALSE(CreateDirectory(nullptr, true));
}

TEST_F(PosixFile, SharedFoldersLeaveTheUmaskAlone)
{
    // The system cuts the mode of a new folder by the umask, so full access needs more than a
    // plain mkdir. Changing the mask for it would affect the whole process, and the mask is
    // therefore compared before and after.
    mode_t before = CurrentUmask();
    std::string shared = m_Dir.Path("shared/logs");
    ASSERT_TRUE(CreateDirectory(shared.c_str(), true, true));
    EXPECT_EQ(CurrentUmask(), before);
    EXPECT_EQ(ModeOf(shared) & 07777, 01777u);
    // The parent made on the way gets the same mode: access for everyone plus the sticky bit,
    // under which users cannot remove each other's entries.
    EXPECT_EQ(ModeOf(m_Dir.Path("shared")) & 07777, 01777u);
    // A folder that existed keeps its mode.
    ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
    ASSERT_TRUE(CreateDirectory(shared.c_str(), false, true));
    EXPECT_EQ(ModeOf(shared) & 07777, 0700u);
}

TEST_F(PosixFile, RemoveAndDelete)
{
    std::string folder = m_Dir.Path("d");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    WriteFile(folder + "/f", "x");
    EXPECT_FALSE(RemoveDirectory(folder.c_str())); // not empty
    EXPECT_TRUE(Delete((folder + "\\f").c_str()));
    // The file is gone by now, which also shows that the path with a backslash above reached it. A
    // second delete is a failure, not a silent success.
    EXPECT_FALSE(Delete((folder + "/f").c_str()));
    EXPECT_TRUE(RemoveDirectory(folder.c_str()));
    EXPECT_FALSE(PathExists(folder));
    EXPECT_FALSE(RemoveDirectory(nullptr));
    EXPECT_FALSE(Delete(nullptr));
}

// ---- Move and copy ----------------------------------------------------------------------------

TEST_F(PosixFile, MoveOntoAnExistingTargetIsRefused)
{
    std::string source = m_Dir.Path("source");
    std::string target = m_Dir.Path("target");
    WriteFile(source, "source");
    WriteFile(target, "target");
    // The existing target is refused whether or not there is a source. A plain rename would
    // replace it without a word.
    for (bool sourceExists : {true, false}) {
        if (!sourceExists)
            ::unlink(source.c_str());
        FileTest::ClearErrors();
        EXPECT_FALSE(Move(source.c_str(), target.c_str()));
        EXPECT_EQ(LastError(), kErrorInvalid);
        EXPECT_EQ(ReadFile(target), "target");
    }
    // A dangling link counts as an existing target too.
    WriteFile(source, "source");
    std::string link = m_Dir.Path("link");
    ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
    // A check that follows links would find nothing behind this name and let the link be
    // overwritten.
    EXPECT_FALSE(Move(source.c_str(), link.c_str()));
    EXPECT_EQ(ReadFile(source), "source");

    std::string moved = m_Dir.Path("moved");
    EXPECT_TRUE(Move(source.c_str(), moved.c_str()));
    EXPECT_FALSE(PathExists(source));
    EXPECT_EQ(ReadFile(moved), "source");
    EXPECT_FALSE(Move((m_Dir.Path("missing")).c_str(), (m_Dir.Path("other")).c_str()));
    EXPECT_EQ(LastError(), kErrorInvalid);
}

TEST_F(PosixFile, MoveAcrossVolumes)
{
    struct stat here;
    struct stat shm;
    // The test needs a second device that can be written to. rename does not work across devices,
    // so Move has to copy the file and remove the source; on a single device that path would not
    // be taken.
    if (::stat(m_Dir.Root().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second volume to move to";
    // The process id keeps test programs that run at the same time from using the same file.
    std::string away = "/dev/shm/kestrave-move-" + std::to_string(::getpid());
    std::string source = m_Dir.Path("file");
    WriteFile(source, "across");
    EXPECT_TRUE(Move(source.c_str(), away.c_str()));
    EXPECT_FALSE(PathExists(source));
    EXPECT_EQ(ReadFile(away), "across");
    ::unlink(away.c_str());

    // A folder cannot be copied: the move fails and the source stays.
    std::string folder = m_Dir.Path("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    WriteFile(folder + "/inside", "kept");
    EXPECT_FALSE(Move(folder.c_str(), away.c_str()));
    EXPECT_EQ(ReadFile(folder + "/inside"), "kept");
    // The name was freed after the first move, so anything found here would be a leftover of the
    // failed one.
    EXPECT_FALSE(PathExists(away));
}

TEST_F(PosixFile, CopyFailuresLoseNothing)
{
    std::string source = m_Dir.Path("source");
    std::string target = m_Dir.Path("target");
    WriteFile(source, "source data");

    EXPECT_FALSE(Copy((m_Dir.Path("missing")).c_str(), target.c_str(), true));
    EXPECT_EQ(LastError(), kErrorNotFound);
    // The source has to be opened before the target is made; otherwise an empty target would be
    // left behind.
    EXPECT_FALSE(PathExists(target));

    EXPECT_FALSE(Copy(source.c_str(), (m_Dir.Path("no/such/folder")).c_str(), true));
    EXPECT_EQ(LastError(), kErrorOpenFailed);

    WriteFile(target, "old target");
    // With false as the last argument an existing target is an error and keeps its content.
    EXPECT_FALSE(Copy(source.c_str(), target.c_str(), false));
    EXPECT_EQ(LastError(), kErrorOpenFailed);
    EXPECT_EQ(ReadFile(target), "old target");

    // A file copied onto itself, by its own name or through a second link, stays whole.
    std::string hardLink = m_Dir.Path("hard");
    // A hard link is the same file under another name, so comparing the two paths does not find
    // it. Opening the target with truncation would then empty the source before it is read.
    ASSERT_EQ(::link(source.c_str(), hardLink.c_str()), 0);
    EXPECT_FALSE(Copy(source.c_str(), source.c_str(), true));
    EXPECT_FALSE(Copy(source.c_str(), hardLink.c_str(), true));
    EXPECT_EQ(ReadFile(source), "source data");

    EXPECT_TRUE(Copy(source.c_str(), target.c_str(), true));
    EXPECT_EQ(ReadFile(target), "source data");
    std::string empty = m_Dir.Path("empty");
    WriteFile(empty, "");
    // With no bytes to copy, the target must still be made.
    EXPECT_TRUE(Copy(empty.c_str(), (m_Dir.Path("empty-copy")).c_str(), false));
    EXPECT_EQ(SizeOf(m_Dir.Path("empty-copy")), 0);
}

// ---- Attributes and times ---------------------------------------------------------------------

TEST_F(PosixFile, SetAttributes)
{
    std::string path = m_Dir.Path("f");
    WriteFile(path, "x");
    ASSERT_TRUE(SetAttributes(path.c_str(), kAttributeReadOnly));
    // 0222 holds the write bits of owner, group and others: read-only clears all three, and normal
    // sets all three again, even those that the file was made without.
    EXPECT_EQ(ModeOf(path) & 0222, 0u);
    ASSERT_TRUE(SetAttributes(path.c_str(), kAttributeNormal));
    EXPECT_EQ(ModeOf(path) & 0222, 0222u);

    // A value planted beforehand, so that finding it again shows the call left the code alone.
    Kestrave::Debug::SetLastError(55);
    EXPECT_FALSE(SetAttributes((m_Dir.Path("missing")).c_str(), kAttributeNormal));
    EXPECT_EQ(LastError(), 55); // no code for a missing path
}

TEST_F(PosixFile, ModificationTimesBeyond2038)
{
    std::string path = m_Dir.Path("f");
    WriteFile(path, "x");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1003, &stream));
    // 2100-01-01 00:00:00 UTC, and a time before 1970.
    for (int64_t unixSeconds : {int64_t{4102444800}, int64_t{1000000000}}) {
        Kestrave::Time::Timestamp time = 0;
        ASSERT_TRUE(UnixToTimestamp(unixSeconds, &time));
        // One nanosecond short of the next second, so that any rounding up would show.
        time += 999999999;
        ASSERT_TRUE(SetModificationTime(stream, time));
        struct stat status;
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, TimestampToUnix(time));
        // The stream gives back the time with its fraction, just as it was set.
        EXPECT_EQ(GetStreamInfo(stream)->modificationTime, time);
        FileInfo info{};
        ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
        // Read by path, the time comes back in whole seconds, so the expected value is made by
        // going to seconds and back.
        Kestrave::Time::Timestamp whole = 0;
        ASSERT_TRUE(UnixToTimestamp(TimestampToUnix(time), &whole));
        EXPECT_EQ(info.modificationTime, whole);
    }
    Close(stream);
    // Not 0 at first, so the 0 below must have been written by the call.
    Kestrave::Time::Timestamp time = -1;
    EXPECT_TRUE(UnixToTimestamp(kUnixEpochOffsetSeconds, &time));
    EXPECT_EQ(time, 0);
    EXPECT_EQ(TimestampToUnix(0), kUnixEpochOffsetSeconds);
    // Truncation toward zero: before 1970 the fraction goes toward the later second.
    ASSERT_TRUE(UnixToTimestamp(-86400, &time));
    // One day before 1970 plus 0.999999999 s is -86399.000000001, which becomes -86399 when cut
    // toward zero. Rounding down would give -86400.
    EXPECT_EQ(TimestampToUnix(time + 999999999), -86399);
    // The last seconds in range convert; one past either end, or far beyond, fails and leaves
    // the output alone.
    struct
    {
        int64_t seconds;
        bool ok;
        // A Timestamp counts nanoseconds from 2000 in 64 bits. 10170056836 - 946684800 =
        // 9223372036 seconds, which still fits when multiplied by 1000000000; one second more does
        // not. The lower end mirrors this.
        Kestrave::Time::Timestamp expected;
    } const edges[] = {
        {10170056836LL, true, 9223372036000000000LL},
        {10170056837LL, false, 7},
        {-8276687236LL, true, -9223372036000000000LL},
        {-8276687237LL, false, 7},
        {INT64_MAX, false, 7},
        {INT64_MIN, false, 7},
    };
    for (const auto& edge : edges) {
        // Failed conversions must leave this 7 in place.
        time = 7;
        EXPECT_EQ(UnixToTimestamp(edge.seconds, &time), edge.ok) << edge.seconds;
        EXPECT_EQ(time, edge.expected) << edge.seconds;
    }
}

// A file dated past the Timestamp range (2400, or 1600, which ext4 and tmpfs store) has its time
// held at the range's nearest end, by path and by stream: the latest (or earliest) time there
// is, never 0, which is the real time 2000-01-01 00:00:00.
TEST_F(PosixFile, ModificationTimeBeyondTimestampRangeIsHeldAtItsEnd)
{
    const struct
    {
        time_t seconds;
        // Dividing and multiplying again drops the part of a second, so this is the last whole
        // second inside the range. Division goes toward zero, so the lower end is also moved
        // inward and cannot overflow.
        Kestrave::Time::Timestamp held;
    } cases[] = {
        {13569465600, INT64_MAX / 1000000000 * 1000000000},  // 2400-01-01
        {-11676096000, INT64_MIN / 1000000000 * 1000000000}, // 1600-01-01
    };
    int kept = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        std::string path = m_Dir.Path("f" + std::to_string(c.seconds));
        WriteFile(path, "x");
        // The first entry is the access time, the second the modification time.
        const timespec times[2] = {{c.seconds, 0}, {c.seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        struct stat status;
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        // Reads back what was really stored, since a file system may change a time it cannot hold.
        // Such a case proves nothing and is passed over.
        if (status.st_mtim.tv_sec != c.seconds)
            continue; // ext4 keeps 2400 but not 1600; tmpfs keeps both
        ++kept;
        FileInfo info{};
        ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
        EXPECT_EQ(info.modificationTime, c.held);
        StreamRecord* stream = nullptr;
        ASSERT_TRUE(Open(path.c_str(), 0x1003, &stream));
        EXPECT_EQ(GetStreamInfo(stream)->modificationTime, c.held);
        Close(stream);
    }
    // If no time was kept, nothing has been checked, and the test says so instead of passing.
    if (kept == 0)
        GTEST_SKIP() << "the file system keeps no time past the Timestamp range";
}

TEST_F(PosixFile, SmallFunctions)
{
    EXPECT_STREQ(FileNamePart("a/b\\c.txt"), "c.txt");
    EXPECT_STREQ(FileNamePart("name"), "name");
    EXPECT_STREQ(FileNamePart(nullptr), "");
    uint64_t left = 0;
    const char* text = "abc:def";
    // left is what remains from the match on, the match included: 7 - 3 = 4 for ":def".
    EXPECT_EQ(FindChar(text, ':', 7, &left), text + 3);
    EXPECT_EQ(left, 4u);
    // Only "abc" is searched, so the ':' just behind it must not be found.
    EXPECT_EQ(FindChar(text, ':', 3, &left), nullptr);
    EXPECT_EQ(FindChar("ab\0:", ':', 4, &left), nullptr); // stops at the terminator
    EXPECT_EQ(StatType(m_Dir.Root().c_str()), kTypeDirectory);
    EXPECT_EQ(StatType((m_Dir.Path("missing")).c_str()), kTypeNone);
}

// ---- Preallocation ----------------------------------------------------------------------------

struct Progress
{
    std::vector<int64_t> seen;
    // The number of the call that first answers false: with 1 the very first report gives 1 < 1
    // and cancels. The default is beyond the number of chunks used in these tests.
    int32_t allow = 1000;
    static bool Report(int64_t bytes, void* param)
    {
        Progress* progress = static_cast<Progress*>(param);
        progress->seen.push_back(bytes);
        return static_cast<int32_t>(progress->seen.size()) < progress->allow;
    }
};

TEST_F(PosixFile, PreallocateSlowWritesTruncatesAndCancels)
{
    std::string path = m_Dir.Path("big");
    StreamRecord* stream = nullptr;
    // 0x4003 is read and write plus 0x4000, the bit by which Preallocate later picks the slow
    // method.
    ASSERT_TRUE(Open(path.c_str(), 0x4003, &stream));
    PreallocParams params;
    InitPreallocParams(&params);
    EXPECT_EQ(params.state, kPreallocPending);
    EXPECT_EQ(params.chunkSize, 1000000);
    Progress progress;
    params.size = 2500000;
    params.chunkSize = 10; // raised to 1,000,000
    params.progress = &Progress::Report;
    params.param = &progress;
    ASSERT_TRUE(PreallocateSlow(stream, &params));
    EXPECT_EQ(params.state, kPreallocWritten);
    // The reports give the size reached so far, not the size of a chunk: two chunks of 1,000,000
    // and a last one of 500,000.
    EXPECT_EQ(progress.seen, (std::vector<int64_t>{1000000, 2000000, 2500000}));
    EXPECT_EQ(SizeOf(path), 2500000);

    // Below the current size: the file is cut.
    params.size = 1000;
    // The parameters are used again, so the state is put back; otherwise the value left by the
    // first call would satisfy the check below.
    params.state = kPreallocPending;
    ASSERT_TRUE(PreallocateSlow(stream, &params));
    EXPECT_EQ(params.state, kPreallocWritten);
    EXPECT_EQ(SizeOf(path), 1000);

    // A progress callback that answers false stops after the first chunk.
    Progress cancel;
    cancel.allow = 1;
    params.size = 5000000;
    params.param = &cancel;
    params.state = kPreallocPending;
    EXPECT_FALSE(PreallocateSlow(stream, &params));
    EXPECT_EQ(params.state, kPreallocCanceled);
    // Writing goes on from the current end: 1000 + 1,000,000 = 1,001,000. What was written before
    // the cancel stays in the file.
    EXPECT_EQ(cancel.seen, std::vector<int64_t>{1001000});
    EXPECT_EQ(SizeOf(path), 1001000);
    EXPECT_EQ(LastError(), kErrorNotSupported);
    EXPECT_EQ(TopMessage(), "PreallocateSlow - canceled - " + path);

    // Preallocate picks the slow method from the stream's mode.
    params.size = 1500000;
    // Has to be taken out, as param still points at cancel, which would answer false again. A null
    // callback means that nobody is asked.
    params.progress = nullptr;
    EXPECT_TRUE(Preallocate(stream, &params));
    EXPECT_EQ(SizeOf(path), 1500000);
    Close(stream);
}

// With kPreallocSizeFirst the file has its whole size before the first zeros are written, and
// every write lands below it: no size between the old one and the wanted one is ever seen.
TEST_F(PosixFile, PreallocateSlowCanSetTheWholeSizeFirst)
{
    std::string path = m_Dir.Path("sized");
    WriteFile(path, "kept");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x4003, &stream));
    struct Sizes
    {
        std::string path;
        std::vector<off_t> seen;
        static bool Report(int64_t, void* param)
        {
            Sizes* sizes = static_cast<Sizes*>(param);
            // Asks the system for the size while the preallocation is running, which is the moment
            // a half-grown file would be seen.
            sizes->seen.push_back(SizeOf(sizes->path));
            return true;
        }
    } sizes{path, {}};
    PreallocParams params;
    InitPreallocParams(&params);
    params.size = 2500000;
    params.flags = kPreallocSizeFirst;
    params.progress = &Sizes::Report;
    params.param = &sizes;
    ASSERT_TRUE(PreallocateSlow(stream, &params));
    EXPECT_EQ(params.state, kPreallocWritten);
    // Three chunks give three reports, and the first one already finds the full size.
    EXPECT_EQ(sizes.seen, (std::vector<off_t>{2500000, 2500000, 2500000}));
    Close(stream);
    const std::string bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), 2500000u);
    EXPECT_EQ(bytes.substr(0, 4), "kept");
    // The zeros begin at the old end, byte 4, so the old content is not overwritten.
    EXPECT_EQ(bytes.find_first_not_of('\0', 4), std::string::npos);
}

TEST_F(PosixFile, PreallocateFastOnlyForTheSuperUser)
{
    std::string path = m_Dir.Path("fast");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x2003, &stream));
    PreallocParams params;
    InitPreallocParams(&params);
    params.size = 3000000;
    // The result depends on who runs the test, so both outcomes are expected here. For others than
    // the super-user the call fails and the state stays pending.
    bool root = ::geteuid() == 0;
    EXPECT_EQ(PreallocateFast(stream, &params), root);
    EXPECT_EQ(params.state, root ? kPreallocFast : kPreallocPending);
    if (root) {
        EXPECT_EQ(SizeOf(path), 3000000);
        // The stream's kept information must follow the new size and not show the one from the
        // open.
        EXPECT_EQ(GetStreamInfo(stream)->size, 3000000);
    }
    Close(stream);
}

TEST_F(PosixFile, OpenWithPreallocation)
{
    // The parent folders are made, the file reserved, then opened.
    std::string path = m_Dir.Path("made/for/it");
    PreallocParams params;
    InitPreallocParams(&params);
    params.size = 1200000;
    StreamRecord* stream = nullptr;
    // 0x6003 carries both method bits, 0x2000 and 0x4000. The fast method is tried first and the
    // slow one steps in when it is refused, as the expected state shows.
    ASSERT_TRUE(Open(path.c_str(), 0x6003, &params, &stream));
    EXPECT_EQ(params.state, ::geteuid() == 0 ? kPreallocFast : kPreallocWritten);
    EXPECT_EQ(GetStreamInfo(stream)->size, 1200000);
    Close(stream);

    // A canceled preallocation fails the open.
    Progress cancel;
    cancel.allow = 1;
    InitPreallocParams(&params);
    params.size = 3000000;
    params.progress = &Progress::Report;
    params.param = &cancel;
    // stream still holds the pointer closed above, so the null check below also shows that the
    // failing Open overwrote it.
    EXPECT_FALSE(Open((m_Dir.Path("canceled")).c_str(), 0x4002, &params, &stream));
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(params.state, kPreallocCanceled);
}

// ---- Paths longer than a core path buffer -----------------------------------------------------

// A folder whose path is longer than 1023 characters, made with plain system calls, and a file
// name in it whose first 1023 characters name a second, shorter file.
class LongPaths
{
public:
    explicit LongPaths(const TempFolder& dir)
    {
        folder = dir.Root();
        // Each step adds '/' and 100 letters, 101 characters, and stops at 860 to 960. The last
        // name then gets 139 to 239 characters, below the usual limit of 255 for one name, and the
        // cut at 1023 falls inside that name, not in a folder above it.
        while (folder.size() + 101 <= 960) {
            folder += "/" + std::string(100, 'd');
            ::mkdir(folder.c_str(), 0755);
        }
        longFile = folder + "/" + std::string(1100 - folder.size() - 1, 'f');
        // 1023 characters are what a buffer of 1024 bytes holds beside its terminator, so this is
        // the file that a cut copy of the long path would reach.
        cutFile = longFile.substr(0, 1023);
        longFolder = folder + "/" + std::string(1100 - folder.size() - 1, 'g');
        cutFolder = longFolder.substr(0, 1023);
    }

    std::string folder;
    std::string longFile;
    std::string cutFile;
    std::string longFolder;
    std::string cutFolder;
};

TEST_F(PosixFile, NoOperationActsOnACutPath)
{
    LongPaths paths(m_Dir);
    ASSERT_GT(paths.longFile.size(), 1023u);
    WriteFile(paths.longFile, "the long one");
    // With this file in place, an operation on a cut path would not fail but act on the wrong
    // file. The lengths, 12 and 3 bytes, tell the two apart.
    WriteFile(paths.cutFile, "cut");

    FileInfo info{};
    ASSERT_TRUE(GetPathInfo(paths.longFile.c_str(), &info));
    EXPECT_EQ(info.size, 12);
    char* data = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(LoadFile(paths.longFile.c_str(), &data, &length, 0));
    EXPECT_STREQ(data, "the long one");
    // LoadFile hands over a buffer of its own, which the caller gives back through this function.
    FreeFileBuffer(data);

    std::string copy = paths.folder + "/copy";
    ASSERT_TRUE(Copy(paths.longFile.c_str(), copy.c_str(), false));
    EXPECT_EQ(ReadFile(copy), "the long one");
    std::string moved = paths.longFile + "-moved";
    ASSERT_TRUE(Move(paths.longFile.c_str(), moved.c_str()));
    // Moved back so that the delete below works on the long name again.
    ASSERT_TRUE(Move(moved.c_str(), paths.longFile.c_str()));
    ASSERT_TRUE(Delete(paths.longFile.c_str()));
    EXPECT_FALSE(PathExists(paths.longFile));
    EXPECT_EQ(ReadFile(paths.cutFile), "cut");

    ASSERT_EQ(::mkdir(paths.longFolder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(paths.cutFolder.c_str(), 0755), 0);
    EXPECT_TRUE(CreateDirectory(paths.longFolder.c_str(), false)); // exists
    Listing listing;
    EXPECT_TRUE(ProcessDirFast(paths.longFolder.c_str(), &listing, &Listing::Collect, false));
    EXPECT_TRUE(listing.order.empty()); // the long folder is empty, the cut one's parent is not
    ASSERT_TRUE(RemoveDirectory(paths.longFolder.c_str()));
    EXPECT_FALSE(PathExists(paths.longFolder));
    // Had the path been cut, this folder would have been the one removed; it is empty too, so the
    // removal would have worked.
    EXPECT_TRUE(PathExists(paths.cutFolder));

    // A recursive make keeps to whole core path buffers: refused, nothing made at the cut.
    FileTest::ClearErrors();
    EXPECT_FALSE(CreateDirectory((paths.longFolder + "/x").c_str(), true));
    EXPECT_EQ(LastError(), kErrorInvalid);
    // The long folder was removed above, so its absence shows that the refused call did not make
    // the parent either.
    EXPECT_FALSE(PathExists(paths.longFolder));

    char out[1024];
    EXPECT_FALSE(MakeAbsolutePath(paths.longFile.c_str(), out, sizeof(out), false));
    std::vector<char> big(4096);
    // The limit lies in the caller's buffer: the same 1100-character path is refused with 1024
    // bytes and given whole with 4096.
    EXPECT_TRUE(MakeAbsolutePath(paths.longFile.c_str(), big.data(), 4096, false));
    EXPECT_EQ(std::string(big.data()), paths.longFile);
}

} // namespace
