// Manifest text: the line reader, the items it makes, the written form and the digest check of
// downloaded manifests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Util/MD5.h"
#include "Support/NewestError.h"
#include "Support/StreamingTestSupport.h"
#include "Support/TempFolder.h"
#include "System/Debug/ErrorStack.h"

using namespace Kestrave::Streaming;

namespace {

// Each test gets a new store whose local paths resolve inside its own temporary folder, so items
// can be looked up by the path that folder gives.
class Manifest : public ::testing::Test
{
protected:
    Manifest() : m_Store(new ManifestInfo())
    {
        // The fixture holds one reference for the whole test and gives it back in the destructor.
        // Clearing the error stack comes last, so a check of the newest error sees only what the
        // test itself caused.
        m_Store->AddRef();
        m_Store->m_BaseFolder = m_Folder.Root();
        Kestrave::Debug::ErrorStackSetTop(nullptr);
    }
    ~Manifest() override { m_Store->Release(); }

    // The text is taken by value, so the reader works on a private buffer and literals can be
    // passed. The length is handed over separately, so the buffer's end does not depend on a
    // terminator.
    bool Read(std::string text)
    {
        return m_Store->ReadDirectFileFromBuffer(text.data(), static_cast<uint32_t>(text.size()));
    }

    // The file item whose local path is the folder's entry of that name, or null.
    const Manifests::FileItem* File(const std::string& name)
    {
        // Files are keyed by the number the store gives to a full local path, not by the item
        // name, so the name is first joined to the folder. The result points into m_Files and must
        // not be used after that item is removed or the store released.
        int32_t key = m_Store->LookupPathKey(m_Folder.Path(name).c_str());
        auto found = m_Store->m_Files.find(key);
        return found == m_Store->m_Files.end() ? nullptr : &found->second;
    }

    // Declared before m_Store because the constructor body needs its root. It is also destroyed
    // after the destructor body has released the store.
    TestSupport::TempFolder m_Folder;
    ManifestInfo* m_Store;
};

TEST_F(Manifest, ReaderTable)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool ok;
        int64_t sizeOfA; // -1: no item "a"
        const char* newestError;
    };
    // A true result does not mean an empty error stack: a stray property or unknown tag is
    // reported, yet reading goes on. After "colour=red" no item is open, so "size=9" is dropped
    // and "a" keeps 4. In the NUL row the explicit length is 8 + 8 + 1 + 8 = 25; without it the
    // string would end at 16 and the second size would never reach the reader. The repeated tag
    // replaces the first "a", so its size falls from 4 back to 0.
    const Case cases[] = {
        {"crlf", "file=a\r\n\tsize=5\r\n", true, 5, ""},
        {"lf only", "file=a\n\tsize=5\n", true, 5, ""},
        {"cr only", "file=a\r\tsize=5\r", true, 5, ""},
        {"blank lines", "\r\n\r\nfile=a\r\n\r\n \t \r\n\tsize=5\r\n\n", true, 5, ""},
        {"no end on last line", "file=a\r\n\tsize=5", true, 5, ""},
        {"trimmed key and name", "  file \t=  a  \r\n  SIZE = 5 \r\n", true, 5, ""},
        {"two equals: value after the last", "file=a\r\nsize=3=7\r\n", true, 7, ""},
        {"no number reads 0", "file=a\r\nsize=many\r\n", true, 0, ""},
        {"property before a tag", "size=5\r\nfile=a\r\nsize=6\r\n", true, 6,
         "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
        {"unknown tag ends the item", "file=a\r\nsize=4\r\ncolour=red\r\nsize=9\r\n", true, 4,
         "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
        {"line without '=' ends the read, items kept", "file=a\r\nsize=4\r\nbroken\r\nfile=b\r\n",
         false, 4, "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed"},
        {"version 1 refused silently", "file=a\r\nsize=4\r\nversion=1\r\nfile=b\r\n", false, 4, ""},
        {"text ends at NUL", std::string("file=a\r\nsize=4\r\n\0size=8\r\n", 25), true, 4, ""},
        {"repeated tag makes a fresh item", "file=a\r\nsize=4\r\nfile=a\r\nname=x\r\n", true, 0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own store, since items and digests left by an earlier row would upset
        // the lookup of "a" and the digest count of one.
        ManifestInfo* store = new ManifestInfo();
        store->AddRef();
        store->m_BaseFolder = m_Folder.Root();
        // Without this reset, a row that expects no error would see the message of the row before
        // it.
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        std::string text = c.text;
        EXPECT_EQ(store->ReadDirectFileFromBuffer(text.data(), static_cast<uint32_t>(text.size())),
                  c.ok);
        EXPECT_EQ(TestSupport::NewestErrorText(), c.newestError);
        int32_t key = store->LookupPathKey(m_Folder.Path("a").c_str());
        auto found = store->m_Files.find(key);
        EXPECT_EQ(found == store->m_Files.end() ? -1 : found->second.m_Size, c.sizeOfA);
        if (found != store->m_Files.end()) {
            EXPECT_EQ(found->second.m_ItemName, "a");
            EXPECT_EQ(found->second.m_LocalPath, m_Folder.Path("a"));
        }
        // Every parsed text leaves its digest, also a failed one.
        ASSERT_EQ(store->m_ManifestDigests.size(), 1u);
        // The digest covers the full length passed in, not just the parsed part: the NUL row
        // expects all 25 bytes to count although parsing stops after 16.
        EXPECT_EQ(store->m_ManifestDigests[0],
                  Kestrave::Util::MD5::Digest(text.data(), static_cast<int32_t>(text.size())));
        store->Release();
    }
}

TEST_F(Manifest, ItemsTakeTheirKeys)
{
    // Properties belong to the item most recently started, so the order of lines matters. The
    // repeated "timeslotid" and "tag" lines append to a list instead of replacing the earlier
    // value.
    ASSERT_TRUE(Read("version=3\r\n"
                     "server=s1\r\n\tlocation=http://h/\r\n\ttimeslotid=t1\r\n\ttimeslotid=t2\r\n"
                     "\tcandeactivate=1\r\n\tmaxretry=3\r\n"
                     "timeslot=t1\r\n\tstarttime=8:00\r\n\tendtime=17:30\r\n\tusage=50\r\n"
                     "transport=tr\r\n\tmd5size=16\r\n\tsplitsize=64\r\n"
                     "parameter=p\r\n\tvalue=v\r\n"
                     "serverpath=sp\r\n\tpath=/data/\r\n"
                     "file=dir/f\r\n\tname=f.bin\r\n\tpath=sp\r\n\ttransportitem=tr\r\n"
                     "\tsize=123456789012\r\n\tflags=7\r\n\tfileversion=2\r\n\tpriority=4\r\n"
                     "\tvalidserver=s1\r\n\ttag=x\r\n\ttag=y\r\n"));
    EXPECT_EQ(m_Store->m_Version, 3);
    const Manifests::ServerItem& server = m_Store->m_Servers.at("s1");
    EXPECT_EQ(server.m_Location, "http://h/");
    EXPECT_EQ(server.m_TimeslotIds, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(server.m_CanDeactivate, 1);
    EXPECT_EQ(server.m_MaxRetry, 3);
    const Manifests::TimeslotItem& slot = m_Store->m_Timeslots.at("t1");
    // Times are held as nanoseconds since midnight: 8:00 is 28,800 seconds and 17:30 is 63,000
    // seconds, each times 1,000,000,000.
    EXPECT_EQ(slot.m_StartTime, 8 * 3600 * 1000000000LL);
    EXPECT_EQ(slot.m_EndTime, (17 * 3600 + 30 * 60) * 1000000000LL);
    EXPECT_EQ(slot.m_Usage, 50);
    EXPECT_EQ(m_Store->m_Transports.at("tr").m_Md5Size, 16);
    EXPECT_EQ(m_Store->m_Transports.at("tr").m_SplitSize, 64);
    EXPECT_EQ(m_Store->m_Parameters.at("p").m_Value, "v");
    EXPECT_EQ(m_Store->m_ServerPaths.at("sp").m_Path, "/data/");
    const Manifests::FileItem* file = File("dir/f");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->m_FileName, "f.bin");
    // Reading stores the name of the serverpath item, not its path "/data/"; nothing is resolved
    // at this stage.
    EXPECT_EQ(file->m_ServerPath, "sp");
    EXPECT_EQ(file->m_TransportName, "tr");
    // This size is above 4,294,967,295, so it would be cut if it passed through a 32-bit value on
    // the way.
    EXPECT_EQ(file->m_Size, 123456789012LL);
    EXPECT_EQ(file->m_Flags, 7);
    EXPECT_EQ(file->m_FileVersion, 2);
    EXPECT_EQ(file->m_Priority, 4);
    EXPECT_EQ(file->m_ValidServers, (std::vector<std::string>{"s1"}));
    EXPECT_EQ(file->m_Tags, (std::vector<std::string>{"x", "y"}));
}

TEST_F(Manifest, WrittenTextIsGoldenAndReadsBack)
{
    // The serverpath item's name differs from its path: the written file names the item.
    const std::string text = "version=2\r\n"
                             "transport=tr\r\n\tmd5size=16\r\n\tsplitsize=64\r\n"
                             "server=s1\r\n\tlocation=http://h/\r\n\tmaxretry=3\r\n"
                             "serverpath=sp\r\n\tpath=/data/\r\n"
                             "timeslot=t\r\n\tusage=5\r\n"
                             "parameter=p\r\n\tvalue=v\r\n"
                             "file=b\r\n\tname=b.bin\r\n\tsize=9\r\n\tpath=sp\r\n\ttag=x\r\n"
                             "file=a\r\n\tname=a.bin\r\n\tsize=10\r\n\tpath=sp\r\n"
                             "\ttransportitem=tr\r\n\tpriority=0\r\n\tfileversion=3\r\n"
                             "file=empty\r\n\tname=e\r\n\tsize=0\r\n";
    ASSERT_TRUE(Read(text));
    ASSERT_NE(File("empty"), nullptr);                        // kept, never written
    // The first item now holds the path text while the others still hold a name. The expected
    // output has "path=sp" for both written files, so the writer has to turn "/data/" back into
    // the name of its serverpath item.
    m_Store->m_Files.begin()->second.m_ServerPath = "/data/"; // as the link leaves it

    const std::string path = m_Folder.Path("out.manifest");
    ASSERT_TRUE(Manifests::WriteManifestFile(m_Store, path.c_str()));
    // The output is not a copy of the input. The server's maxretry, the timeslot, the parameter
    // and the empty file are left out, while fileversion and flags are written even where the
    // input had none. Priority appears only for "a", which set it to 0 explicitly, so an unset
    // priority must stay distinct from 0.
    const std::string golden = "version=2\r\n"
                               "transport=tr\r\n\tmd5size=16\r\n\tsplitsize=64\r\n"
                               "server=s1\r\n\tlocation=http://h/\r\n"
                               "serverpath=sp\r\n\tpath=/data/\r\n"
                               "file=b\r\n\tname=b.bin\r\n\tsize=9\r\n\tfileversion=0\r\n"
                               "\tflags=0\r\n\tpath=sp\r\n\ttag=x\r\n"
                               "file=a\r\n\tname=a.bin\r\n\tsize=10\r\n\tfileversion=3\r\n"
                               "\tflags=0\r\n\tpath=sp\r\n\ttransportitem=tr\r\n\tpriority=0\r\n";
    EXPECT_EQ(StreamingTest::ReadBytes(path), golden);

    ManifestInfo* again = new ManifestInfo();
    again->AddRef();
    // The same base folder is needed for the items to resolve to the same local paths as in the
    // first store.
    again->m_BaseFolder = m_Folder.Root();
    EXPECT_TRUE(Manifests::ReadDirectFile(again, path.c_str()));
    ASSERT_EQ(again->m_Files.size(), 2u);
    for (const auto& entry : again->m_Files)
        EXPECT_EQ(entry.second.m_ServerPath, "sp");
    Manifests::WriteManifestFile(again, path.c_str());
    EXPECT_EQ(StreamingTest::ReadBytes(path), golden);
    again->Release();
}

// The new text has to go to a temporary file beside the target first. A folder already holding
// that name makes this step fail, and the target must not have been touched by then.
TEST_F(Manifest, FailedWriteKeepsTheOldFile)
{
    const std::string path = m_Folder.File("old.manifest", "old");
    m_Folder.Folder("old.manifest.tmp"); // the temporary file cannot be made
    EXPECT_FALSE(Manifests::WriteManifestFile(m_Store, path.c_str()));
    EXPECT_EQ(StreamingTest::ReadBytes(path), "old");
}

// The newest error names the outer call in both halves. For the broken line, the reader's own
// message is already on the stack when ReadDirectFile adds its own on top.
TEST_F(Manifest, MissingFileFailsWithItsReasons)
{
    EXPECT_FALSE(Manifests::ReadDirectFile(m_Store, m_Folder.Path("none").c_str()));
    EXPECT_EQ(TestSupport::NewestErrorText(), "Manifests::ReadDirectFile - LoadFile failed");
    const std::string bad = m_Folder.File("bad", "file=a\r\nbroken\r\n");
    EXPECT_FALSE(Manifests::ReadDirectFile(m_Store, bad.c_str()));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
}

TEST_F(Manifest, TextFromHttpKeepsItsItemsInsideTheBaseFolder)
{
    // The scope must be in place before the text is read, and as a local it ends before the
    // fixture releases the store.
    RemoteTextScope remote(m_Store);
    // Refused items are skipped one by one and the read still succeeds. "d/../../x" enters one
    // folder and leaves two, ending above the base, while "d/./../ok" comes back exactly to the
    // base and is kept under its unchanged name. A server stays only with an http location, so
    // both the folder path and the missing location are dropped.
    ASSERT_TRUE(Read("file=/etc/x\r\n\tsize=4\r\nfile=../../x\r\n\tsize=4\r\n"
                     "file=d/../../x\r\n\tsize=4\r\nfile=d/./../ok\r\n\tsize=4\r\n"
                     "server=local\r\n\tlocation=/srv/\r\nserver=bare\r\n"
                     "server=web\r\n\tlocation=http://h/\r\nmanifest=/etc/other\r\n"));
    ASSERT_EQ(m_Store->m_Files.size(), 1u);
    EXPECT_EQ(m_Store->m_Files.begin()->second.m_ItemName, "d/./../ok");
    EXPECT_EQ(m_Store->m_Servers.size(), 1u);
    EXPECT_EQ(m_Store->m_Servers.count("web"), 1u);
    EXPECT_NE(TestSupport::NewestErrorText().find("/etc/other"), std::string::npos);
}

TEST_F(Manifest, ValidateMD5Table)
{
    const std::string data = "manifest text";
    // Room for 32 hex digits and the terminator.
    char digest[33];
    Kestrave::Util::MD5Digest sum = Kestrave::Util::MD5::Digest(data.data(), 13);
    Kestrave::Util::MD5ToString(sum.bytes, digest, sizeof(digest));
    const std::string good = digest;
    std::string bad = good;
    // Swapping one digit for another keeps the text a well-formed digest, so the failure comes
    // from the mismatch and not from a digest that cannot be found.
    bad[0] = bad[0] == '0' ? '1' : '0';
    struct Case
    {
        std::string url;
        bool ok;
        bool warned;
    };
    // Only the last part of the URL is searched, with both kinds of slash ending a folder. Text
    // after the 32 digits is ignored, but 31 digits count as no digest. A URL without a digest
    // passes with a warning; a digest that differs fails without one.
    const Case cases[] = {
        {"http://h/m/list-" + good, true, false},
        {"http://h/m/list-" + good + "extra", true, false},
        {"http://h/a-b/list-" + bad, false, false},
        {"http://h/a-b\\list-" + bad, false, false},
        {"http://h/m/list", true, true},
        {"http://h/m/list-" + good.substr(0, 31), true, true},
        {"http://h/x-" + good + "/list", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Kestrave::Debug::ErrorStackSetTop(nullptr);
        EXPECT_EQ(Manifests::ValidateMD5(c.url.c_str(), data.data(), 13), c.ok);
        EXPECT_EQ(TestSupport::NewestErrorText(),
                  c.warned ? "ValidateMD5 - Warning, failed to find MD5 from " + c.url : "");
    }
}

// 24:00 gives 86,400 seconds and does not wrap to 0, so a slot ending at midnight still ends after
// 23:59, which is 86,340. Text that is no time gives 0, with no separate failure value.
TEST_F(Manifest, TimesOfDay)
{
    EXPECT_EQ(Manifests::ParseTimeOfDay("08:05"), Manifests::ParseTimeOfDay("8:5"));
    EXPECT_EQ(Manifests::ParseTimeOfDay("8:5"), (8 * 3600 + 5 * 60) * 1000000000LL);
    EXPECT_EQ(Manifests::ParseTimeOfDay("24:00"), 86400 * 1000000000LL);
    EXPECT_GT(Manifests::ParseTimeOfDay("24:00"), Manifests::ParseTimeOfDay("23:59"));
    EXPECT_EQ(Manifests::ParseTimeOfDay("noon"), 0);
}

} // namespace
