// The small-file reader: what it reads, what it refuses without waiting (FIFOs, devices, folders,
// files above the limit) and kernel files that report no size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "Platform/Posix/WholeIO.h"
#include "Support/TempFolder.h"

namespace {

using Platform::Posix::ReadSmallFile;
using Platform::Posix::SmallFile;

// Builds one tree holding both readable and refused paths and runs them through ReadSmallFile with
// a limit of 64 bytes, then reads a kernel file with a generous and a tight limit. The result
// tells a file that was read from one that is missing and one that is refused, and a reason is
// given for refusals alone. A reader that waited on the FIFO or read /dev/zero to its end would
// hang here.
TEST(SmallFileRead, ReadsRegularFilesAndRefusesEverythingElseAtOnce)
{
    TestSupport::TempFolder tree;
    const std::string atLimit = tree.File("at-limit", std::string(64, 'a'));
    const std::string over = tree.File("over", "");
    ASSERT_EQ(truncate(over.c_str(), 1LL << 31), 0); // sparse: 2 GiB, never read
    const struct
    {
        const char* what;
        std::string path;
        SmallFile result;
        std::string reason;
        std::string contents;
    } cases[] = {
        {"file at the limit", atLimit, SmallFile::Read, "", std::string(64, 'a')},
        {"empty file", tree.File("empty", ""), SmallFile::Read, "", ""},
        {"link to a file", tree.Link("link", atLimit), SmallFile::Read, "", std::string(64, 'a')},
        {"missing", tree.Path("missing"), SmallFile::Missing, "", ""},
        {"below a file", atLimit + "/x", SmallFile::Missing, "", ""},
        {"one byte over", tree.File("one-over", std::string(65, 'a')), SmallFile::Refused,
         "larger than 64 bytes", ""},
        {"sparse 2 GiB", over, SmallFile::Refused, "larger than 64 bytes", ""},
        {"FIFO without a writer", tree.Fifo("fifo"), SmallFile::Refused, "not a regular file", ""},
        {"link to /dev/zero", tree.Link("zero", "/dev/zero"), SmallFile::Refused,
         "not a regular file", ""},
        {"folder", tree.Folder("folder"), SmallFile::Refused, "not a regular file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays as it is unless the file is read, so a caller's text survives a missing or refused
        // file. The empty file, by contrast, must replace it with "".
        std::string out = "untouched";
        std::string reason;
        struct stat status = {};
        ASSERT_EQ(ReadSmallFile(c.path.c_str(), 64, &out, &reason, &status), c.result);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(out, c.result == SmallFile::Read ? c.contents : "untouched");
        if (c.result == SmallFile::Read) {
            // This holds for the link as well, so the status describes the link's target and not
            // the link itself.
            EXPECT_TRUE(S_ISREG(status.st_mode));
        }
    }
}

// Files in /proc report a size of 0 though they have contents, so the size cannot decide whether
// they are empty or too large. The reader has to read on and notice when it passes the limit.
TEST(SmallFileRead, KernelFilesWithoutASizeAreReadUpToTheLimit)
{
    std::string text;
    ASSERT_EQ(ReadSmallFile("/proc/self/status", 1 << 20, &text), SmallFile::Read);
    // rfind with position 0 matches at the start alone, so this means "begins with Name:". The
    // newline at the end then shows that the text was not cut within a line.
    EXPECT_EQ(text.rfind("Name:", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
    std::string reason;
    EXPECT_EQ(ReadSmallFile("/proc/self/status", 16, &text, &reason), SmallFile::Refused);
    EXPECT_EQ(reason, "larger than 16 bytes");
}

} // namespace
