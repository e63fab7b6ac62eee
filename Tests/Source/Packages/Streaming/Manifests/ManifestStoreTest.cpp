// The manifest store: links and schedules after a read, the weighted server choice, path keys,
// and loading local and indirect manifests with their fallback copy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Util/MD5.h"
#include "Support/Http/HttpTestServer.h"
#include "Support/Http/PythonServer.h"
#include "Support/NewestError.h"
#include "Support/StreamingTestSupport.h"
#include "Support/TempFolder.h"
#include "System/Debug/ErrorStack.h"

using namespace Kestrave::Streaming;

namespace {

// Schedule times are nanoseconds since midnight, so 8:00 is 28800000000000. The LL suffix makes
// the product 64 bits wide, as it does not fit 32.
constexpr int64_t k_Hour = 3600 * 1000000000LL;

// Draws 0, 1, 2 ... in turn.
class CountingDraws : public ManifestRandomNumberGenerator
{
public:
    // The result lies in 0 to n - 1, and n must not be 0. When n stays the same, n calls in a row
    // give each value once, so weights can be counted exactly.
    int32_t operator()(int32_t n) override { return m_Next++ % n; }
    int32_t m_Next = 0;
};

// Gives each test an empty store over a temporary folder, and a server to load from. Read only
// parses text into the store; links between items, such as a server's schedule or a file's path,
// are made by a later Resolve, so tests of those call both in that order.
class ManifestStore : public ::testing::Test
{
protected:
    ManifestStore() : m_Store(new ManifestInfo())
    {
        // The store is reference counted: the fixture takes one reference here and gives it back
        // in the destructor. Tests that make a second store follow the same pattern.
        m_Store->AddRef();
        // Set by hand because Read parses a buffer directly, without the LoadManifest call that is
        // given a base folder. Paths of files are formed from it while the text is read.
        m_Store->m_BaseFolder = m_Folder.Root();
        // Empties the error stack, so that the newest error a test looks at is not one left by an
        // earlier test.
        Kestrave::Debug::ErrorStackSetTop(nullptr);
    }
    ~ManifestStore() override { m_Store->Release(); }

    // The text is taken by value, so the parser gets a writable buffer of its own and the caller's
    // string stays as it was.
    bool Read(std::string text)
    {
        return m_Store->ReadDirectFileFromBuffer(text.data(), static_cast<uint32_t>(text.size()));
    }

    static std::string Digest(const std::string& text)
    {
        // Room for the 32 hexadecimal digits of a 16-byte digest and the closing null.
        char digits[33];
        Kestrave::Util::MD5Digest sum =
            Kestrave::Util::MD5::Digest(text.data(), static_cast<int32_t>(text.size()));
        Kestrave::Util::MD5ToString(sum.bytes, digits, sizeof(digits));
        return digits;
    }

    static TestSupport::HttpRoute Route(const std::string& body, int status = 200)
    {
        TestSupport::HttpRoute route;
        route.body = body;
        route.status = status;
        return route;
    }

    TestSupport::TempFolder m_Folder;
    TestSupport::HttpTestServer m_Server;
    ManifestInfo* m_Store;
};

TEST_F(ManifestStore, TimeslotsShapeTheSchedules)
{
    // The slots cover four shapes: one within the day, one past midnight, one whose start equals
    // its end, which holds all day, and two that overlap on one server.
    ASSERT_TRUE(Read("server=day\r\n\tlocation=http://a/\r\n\ttimeslotid=work\r\n"
                     "server=night\r\n\tlocation=http://b/\r\n\ttimeslotid=late\r\n"
                     "server=flat\r\n\tlocation=http://c/\r\n\ttimeslotid=all\r\n"
                     "server=both\r\n\tlocation=http://e/\r\n\ttimeslotid=work\r\n"
                     "\ttimeslotid=eve\r\n"
                     "timeslot=work\r\n\tstarttime=8:00\r\n\tendtime=17:00\r\n\tusage=50\r\n"
                     "timeslot=late\r\n\tstarttime=22:00\r\n\tendtime=6:00\r\n\tusage=20\r\n"
                     "timeslot=all\r\n\tstarttime=0:00\r\n\tendtime=0:00\r\n\tusage=30\r\n"
                     "timeslot=eve\r\n\tstarttime=12:00\r\n\tendtime=4:00\r\n\tusage=75\r\n"));
    ASSERT_TRUE(m_Store->Resolve());
    using Points = std::vector<std::pair<int64_t, int32_t>>;
    // Turns a server's schedule into pairs of start time and usage. Each usage holds from its time
    // until the next point.
    auto points = [&](const char* name) {
        Points out;
        for (const Manifests::SchedulePoint& p : m_Store->m_Servers.at(name).m_Schedule)
            out.emplace_back(p.time, p.usage);
        return out;
    };
    // Outside its slots a server has usage 100, so a slot from 8:00 to 17:00 needs three points:
    // 100 from midnight, 50 from 8:00, and 100 again from 17:00.
    EXPECT_EQ(points("day"), (Points{{0, 100}, {8 * k_Hour, 50}, {17 * k_Hour, 100}}));
    // A slot from 22:00 to 6:00 is split at midnight: its usage stands at time 0 and again at
    // 22:00, with 100 between 6:00 and 22:00.
    EXPECT_EQ(points("night"), (Points{{0, 20}, {6 * k_Hour, 100}, {22 * k_Hour, 20}}));
    EXPECT_EQ(points("flat"), (Points{{0, 30}}));
    // A slot past midnight that starts before a point of an earlier slot holds to midnight.
    EXPECT_EQ(points("both"),
              (Points{{0, 75}, {4 * k_Hour, 100}, {8 * k_Hour, 50}, {12 * k_Hour, 75}}));
    const Manifests::ServerItem& night = m_Store->m_Servers.at("night");
    // The last point at or before the time decides: 5:00 falls under the point at 0, 12:00 under
    // the one at 6:00 and 23:00 under the one at 22:00.
    EXPECT_EQ(Manifests::UsageAt(night, 5 * k_Hour), 20);
    EXPECT_EQ(Manifests::UsageAt(night, 12 * k_Hour), 100);
    EXPECT_EQ(Manifests::UsageAt(night, 23 * k_Hour), 20);

    // A server naming a missing slot fails the link.
    ASSERT_TRUE(Read("server=odd\r\n\tlocation=http://d/\r\n\ttimeslotid=none\r\n"));
    // Reading the text succeeded, since a slot may be defined later in it; the missing name shows
    // only when the links are made.
    EXPECT_FALSE(m_Store->Resolve());
}

TEST_F(ManifestStore, ServersAreChosenByWeight)
{
    ASSERT_TRUE(Read("server=a\r\n\tlocation=http://a/\r\n\ttimeslotid=full\r\n"
                     "server=b\r\n\tlocation=http://b/\r\n\ttimeslotid=half\r\n"
                     "server=c\r\n\tlocation=http://c/\r\n"
                     "timeslot=full\r\n\tusage=100\r\n"
                     "timeslot=half\r\n\tusage=50\r\n"));
    ASSERT_TRUE(m_Store->Resolve());
    // Switched off after Resolve, so c is linked like the others and must be passed over by the
    // choice itself.
    m_Store->m_Servers.at("c").m_Enabled = false;
    m_Store->SetRandomSourceForTesting(new CountingDraws());
    int a = 0;
    int b = 0;
    // The weights 100 and 50 add up to 150, and the counting draws give 0 to 149 once each. So the
    // shares are exact: 100 draws fall to a and 50 to b.
    for (int r = 0; r < 150; ++r) {
        const std::string chosen = m_Store->ChooseServer({});
        a += chosen == "http://a/";
        b += chosen == "http://b/";
    }
    EXPECT_EQ(a, 100);
    EXPECT_EQ(b, 50);
    EXPECT_EQ(m_Store->m_Servers.at("c").m_UseCount, 0);
    // The disabled c does not appear in the text, while a and b are listed with the 100 and 50
    // choices just made.
    EXPECT_EQ(m_Store->GetStatisticsText(), "b,0,a,100,1,b,50,1");
    // A list of names limits the choice to those servers, and an empty list means no limit. Here
    // one name is disabled and the other unknown, so nothing is left to choose.
    EXPECT_EQ(m_Store->ChooseServer({"c", "none"}), "");
    // With every usage at 0 the total weight is 0. The answer must be empty without a draw, as the
    // counting source would divide by 0.
    for (auto& entry : m_Store->m_Servers)
        entry.second.m_Schedule = {{0, 0}};
    EXPECT_EQ(m_Store->ChooseServer({}), "");
}

TEST_F(ManifestStore, PathKeys)
{
    m_Folder.Folder("d");
    // Four entries make three files, because "d/x" and "./d/x" are the same path. The later entry
    // takes the place of the earlier one, which is why the size found below is 2.
    ASSERT_TRUE(Read("file=d/x\r\n\tsize=1\r\nfile=./d/x\r\n\tsize=2\r\nfile=d/Y\r\n\tsize=3\r\n"
                     "file=d/t\r\n\tsize=1\r\n\ttransportitem=missing\r\n"));
    EXPECT_EQ(m_Store->m_Files.size(), 3u);
    // Keys are looked up by full local path and without regard to case. An unknown path gives -1,
    // so a valid key is 0 or more.
    const int32_t key = m_Store->LookupPathKey(m_Folder.Path("d/x").c_str());
    EXPECT_GE(key, 0);
    EXPECT_EQ(m_Store->LookupPathKey(m_Folder.Path("D/X").c_str()), key);
    // A name stands for one path.
    EXPECT_EQ(m_Store->RegisterPath("d/x", m_Folder.Path("d/x").c_str()), key);
    EXPECT_EQ(m_Store->RegisterPath("d/x", m_Folder.Path("e/x").c_str()), -1);
    EXPECT_EQ(m_Store->m_Files.at(key).m_Size, 2);
    EXPECT_EQ(m_Store->LookupPathKey(m_Folder.Path("d/y").c_str()),
              m_Store->LookupPathKey(m_Folder.Path("d/Y").c_str()));
    // Version 0: a missing transport item links as none.
    ASSERT_TRUE(m_Store->Resolve());
    // The entry whose transport item is missing stays in the store and answers null as its
    // transport, just as it would with none named.
    EXPECT_EQ(m_Store->LookupPathKey(m_Folder.Path("d/other").c_str()), -1);
    EXPECT_EQ(m_Store->GetFileTransport(m_Store->LookupPathKey(m_Folder.Path("d/t").c_str())),
              nullptr);
    // The same content linked again under version 2: the missing transport item is now an error
    // and Resolve fails.
    m_Store->m_Version = 2;
    EXPECT_FALSE(m_Store->Resolve());
}

TEST_F(ManifestStore, HttpManifestsKeepToTheBaseFolderLocalOnesDoNot)
{
    const std::string text = "file=/etc/absolute\r\n\tsize=1\r\nfile=../../x\r\n\tsize=1\r\n"
                             "file=inside\r\n\tsize=1\r\n";
    m_Server.Serve("/m", Route(text));
    // Entries that leave the base folder, by an absolute path or by "..", are skipped one by one.
    // The read still succeeds and keeps the rest.
    ASSERT_TRUE(m_Store->ReadManifest(m_Server.Url("/m").c_str()));
    ASSERT_EQ(m_Store->m_Files.size(), 1u);
    EXPECT_EQ(m_Store->m_Files.begin()->second.m_ItemName, "inside");

    // A second store reads the same text from a local path and keeps all three entries, so the
    // limit depends on where the manifest came from and not on its content.
    ManifestInfo* local = new ManifestInfo();
    local->AddRef();
    local->m_BaseFolder = m_Folder.Root();
    const std::string path = m_Folder.File("local.manifest", text);
    EXPECT_TRUE(local->ReadManifest(path.c_str()));
    EXPECT_EQ(local->m_Files.size(), 3u);
    local->Release();
}

TEST_F(ManifestStore, IndirectManifestsAndTheirDigests)
{
    const std::string text = "file=a\r\n\tsize=4\r\n";
    // The last part of the URL carries the MD5 digest of the expected body, and the download is
    // checked against it.
    const std::string good = "/list-" + Digest(text);
    m_Server.Serve(good, Route(text));
    ASSERT_TRUE(m_Store->ReadManifest(m_Server.Url(good).c_str()));
    EXPECT_EQ(m_Store->m_Files.size(), 1u);
    EXPECT_EQ(m_Store->GetManifestDigests(), Digest(text));

    // The name promises the digest of another text, so each download arrives but does not match.
    // After ten tries the read fails, and the error gives no reason, because the transfers
    // themselves went well.
    const std::string bad = "/list-" + Digest("other");
    m_Server.Serve(bad, Route(text));
    EXPECT_FALSE(m_Store->ReadManifest(m_Server.Url(bad).c_str()));
    EXPECT_EQ(m_Server.RequestCount(bad), 10u);
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "FileManifest::ReadIndirectFile - DownloadURL failed with no error");
}

TEST_F(ManifestStore, FallbackCopy)
{
    const std::string text = "version=2\r\nserverpath=sp\r\n\tpath=/p/\r\n"
                             "file=a\r\n\tname=a.bin\r\n\tsize=4\r\n\tpath=sp\r\n";
    const std::string fallback = m_Folder.Path("fallback.manifest");
    m_Server.Serve("/good", Route(text));
    // One call sets the base folder, downloads, links and writes the fallback copy. No separate
    // Resolve is needed before the URL is asked for.
    ASSERT_TRUE(m_Store->LoadManifest(m_Server.Url("/good").c_str(), m_Folder.Root().c_str(),
                                      fallback.c_str()));
    EXPECT_FALSE(m_Store->m_FromFallback);
    EXPECT_EQ(m_Store->GetFileUrl(m_Store->LookupPathKey(m_Folder.Path("a").c_str())), "/p/a.bin");
    // The copy keeps the name of the server path, "sp", and not the "/p/" it stands for, so a
    // store that reads the copy makes the link again.
    EXPECT_NE(StreamingTest::ReadBytes(fallback).find("\tpath=sp\r\n"), std::string::npos);

    // The second store asks for a URL that answers 404, so it can only get its content from the
    // copy written by the first.
    m_Server.Serve("/gone", Route("no", 404));
    ManifestInfo* again = new ManifestInfo();
    again->AddRef();
    ASSERT_TRUE(again->LoadManifest(m_Server.Url("/gone").c_str(), m_Folder.Root().c_str(),
                                    fallback.c_str()));
    EXPECT_TRUE(again->m_FromFallback);
    EXPECT_EQ(again->m_Files.size(), 1u);
    EXPECT_EQ(again->m_Files.begin()->second.m_ServerPath, "/p/");
    again->Release();
}

TEST_F(ManifestStore, CancelledDownloadFailsLaterReadsAtOnce)
{
    m_Server.Serve("/m", Route("file=a\r\n\tsize=1\r\n"));
    // Cancelling before a download starts is remembered: the read fails without a single request,
    // and only Clear makes the store usable for downloads again.
    m_Store->CancelManifestDownload();
    EXPECT_FALSE(m_Store->ReadManifest(m_Server.Url("/m").c_str()));
    EXPECT_EQ(m_Server.TotalRequests(), 0u);
    m_Store->Clear();
    EXPECT_TRUE(m_Store->ReadManifest(m_Server.Url("/m").c_str()));
}

TEST_F(ManifestStore, TimeOutDoublesAndStays)
{
    TestSupport::HttpRoute slow = Route("file=a\r\n\tsize=1\r\n");
    // Far longer than the first two time-outs of 100 and 200 ms, so both of those tries must run
    // out before an answer comes.
    slow.delayMs = 1000;
    m_Server.Serve("/m", slow);
    // Lets the helper thread finish when the read ends before a second request. Without it the
    // loop would go on for ever and the join would hang.
    std::atomic<bool> done{false};
    std::thread quicken([&] {
        while (!done && m_Server.RequestCount("/m") < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // From the second request on the answers are quick, so the third try, with a time-out of
        // 400 ms, gets its answer.
        m_Server.Serve("/m", Route("file=a\r\n\tsize=1\r\n"));
    });
    m_Store->SetDownloadTimeoutForTesting(100);
    const bool loaded = m_Store->ReadManifest(m_Server.Url("/m").c_str());
    done = true;
    quicken.join();
    EXPECT_TRUE(loaded);
    // 100 doubled twice. The success does not set it back, so later downloads by this store would
    // start with 400.
    EXPECT_EQ(m_Store->m_DownloadCallback->m_Timeout, 400u)
        << Kestrave::Debug::ErrorEntry::GetText(Kestrave::Debug::GetErrorStack());
}

TEST_F(ManifestStore, QueriesAndListings)
{
    ASSERT_TRUE(Read("serverpath=sp\r\n\tpath=/p/\r\n"
                     "server=s1\r\n\tlocation=http://one/\r\n\tmaxretry=3\r\n\tcandeactivate=1\r\n"
                     "server=s2\r\n\tlocation=http://two/\r\n\tmaxretry=4\r\n"
                     "file=top.bin\r\n\tname=t\r\n\tsize=1\r\n\tpath=sp\r\n\tflags=9\r\n"
                     "file=d/a.bin\r\n\tname=a\r\n\tsize=2\r\n\tvalidserver=s1\r\n"
                     "file=d/e/b.bin\r\n\tname=b\r\n\tsize=3\r\n"
                     "file=d/zero.bin\r\n\tsize=0\r\n"));
    ASSERT_TRUE(m_Store->Resolve());
    const std::vector<FileRecord> files = m_Store->GetFileList();
    // The entry of size 0 is not counted as a file, so three of the four are listed. The remote
    // path is the server path followed by the name, "/p/" + "t".
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(std::string(files[0].remotePath), "/p/t");
    EXPECT_EQ(files[0].flags, 9);
    // Only files directly in the folder are named: "d/e/b.bin" lies deeper and "d/zero.bin" is
    // empty. The folder may be given in another case, and below with a closing slash.
    EXPECT_EQ(m_Store->ListFilesInFolder(m_Folder.Path("D").c_str()),
              (std::vector<std::string>{"a.bin"}));
    EXPECT_EQ(m_Store->ListSubfolders(m_Folder.Path("d/").c_str()),
              (std::vector<std::string>{"e/"}));
    EXPECT_NE(m_Store->FindFileByName("D/A.BIN"), nullptr);

    // "d/a.bin" names s1 as its one valid server and disappears when only s2 is allowed. The two
    // other files name no server and stay. Applying the list with s1 brings the file back, so the
    // entry was hidden and not removed.
    m_Store->ApplyValidServers({"s2"});
    EXPECT_EQ(m_Store->FindFileByName("d/a.bin"), nullptr);
    EXPECT_EQ(m_Store->GetLocalPaths().size(), 2u);
    m_Store->ApplyValidServers({"s1"});
    const int32_t key = m_Store->LookupPathKey(m_Folder.Path("d/a.bin").c_str());
    // The server is found by comparing its location with the start of the URL, ignoring case. A
    // URL that belongs to no server gets the default of 10 tries.
    EXPECT_EQ(m_Store->GetMaxRetry("HTTP://TWO/x", key), 4);
    EXPECT_EQ(m_Store->GetMaxRetry("http://none/x", key), 10);
    // Both servers are asked to switch off, but only s1 has candeactivate=1 in the text, so s2
    // must stay enabled.
    m_Store->DeactivateServers("http://one/x", key);
    m_Store->DeactivateServers("http://two/x", key);
    EXPECT_FALSE(m_Store->m_Servers.at("s1").m_Enabled);
    EXPECT_TRUE(m_Store->m_Servers.at("s2").m_Enabled);
    EXPECT_EQ(m_Store->GetFileUrl(key), "a"); // its one valid server is disabled

    // Parameters are kept as text, so a number set as an integer reads back as its decimal form. A
    // missing name gives an empty string and not an error.
    m_Store->SetParameterInt("n", -5);
    EXPECT_EQ(m_Store->GetParameter("n"), "-5");
    EXPECT_EQ(m_Store->GetParameter("missing"), "");
    m_Store->RemoveFileByKey(key);
    EXPECT_EQ(m_Store->FindFileItemByKey(key), nullptr);
}

} // namespace

TEST_F(ManifestStore, ResolvingAgainLinksTheSameWay)
{
    // Overlapping slots: attached over the points of an earlier link, they would give other
    // usages (100 at 7:00 turns to 0).
    ASSERT_TRUE(Read("serverpath=sp\r\n\tpath=/p/\r\ntransport=t\r\n\tmd5size=16\r\n"
                     "\tsplitsize=64\r\n"
                     "server=a\r\n\tlocation=http://a/\r\n\ttimeslotid=s1\r\n\ttimeslotid=s2\r\n"
                     "\ttimeslotid=s3\r\n"
                     "server=b\r\n\tlocation=http://b/\r\n"
                     "timeslot=s1\r\n\tstarttime=3:00\r\n\tendtime=16:00\r\n\tusage=0\r\n"
                     "timeslot=s2\r\n\tstarttime=4:00\r\n\tendtime=6:00\r\n\tusage=50\r\n"
                     "timeslot=s3\r\n\tstarttime=9:00\r\n\tendtime=17:00\r\n\tusage=0\r\n"
                     "file=f\r\n\tname=f.bin\r\n\tsize=9\r\n\tpath=sp\r\n\ttransportitem=t\r\n"));
    ASSERT_TRUE(m_Store->Resolve());
    // Writes what Resolve links as a list of strings: the server URLs first, then server a's
    // schedule, such as "0h100", then the file's path and transport. Two links are the same when
    // their lists are equal.
    auto snapshot = [&] {
        std::vector<std::string> out;
        for (const auto& entry : m_Store->m_ServerList->m_Entries)
            out.push_back(entry.m_Url);
        for (const Manifests::SchedulePoint& p : m_Store->m_Servers.at("a").m_Schedule)
            out.push_back(std::to_string(p.time / k_Hour) + "h" + std::to_string(p.usage));
        const Manifests::FileItem& file = m_Store->m_Files.begin()->second;
        out.push_back(file.m_ServerPath + file.m_FileName);
        out.push_back(file.m_TransportItem ? file.m_TransportItem->m_ItemName : "none");
        return out;
    };
    const std::vector<std::string> once = snapshot();
    // 7:00 lies inside s1, whose usage is 0, yet the answer is 100: the end of s2 at 6:00 puts the
    // usage back to 100, not to that of the slot around it. This makes the result depend on the
    // order in which slots are attached.
    EXPECT_EQ(Manifests::UsageAt(m_Store->m_Servers.at("a"), 7 * k_Hour), 100);
    ASSERT_TRUE(m_Store->Resolve());
    EXPECT_EQ(snapshot(), once);

    // A second manifest read into the store adds its own server once.
    ASSERT_TRUE(Read("server=c\r\n\tlocation=http://c/\r\n"));
    ASSERT_TRUE(m_Store->Resolve());
    std::vector<std::string> expected = once;
    // The snapshot begins with the URLs of a and b, so the new server's URL belongs at index 2,
    // before the schedule. Nothing else in the list may change.
    expected.insert(expected.begin() + 2, "http://c/");
    EXPECT_EQ(snapshot(), expected);
}

TEST_F(ManifestStore, RemoveFileByPath)
{
    m_Folder.Folder("d");
    ASSERT_TRUE(Read("file=d/a\r\n\tsize=1\r\nfile=d/b\r\n\tsize=2\r\nfile=c\r\n\tsize=3\r\n"));
    ASSERT_TRUE(m_Store->Resolve());
    // Looked up before anything is removed. Keys follow the order of the text, so c comes after
    // both files in "d" and is the entry that follows "d/b".
    const int32_t c = m_Store->LookupPathKey(m_Folder.Path("c").c_str());

    // Any spelling of the path removes its entry and answers the entry after it.
    auto next = m_Store->RemoveFile(m_Folder.Path("D/B").c_str());
    // Must hold before next is used, since the end of the map has no entry to look at.
    ASSERT_NE(next, m_Store->m_Files.end());
    EXPECT_EQ(next->first, c);
    EXPECT_EQ(m_Store->FindFileItem(m_Folder.Path("d/b").c_str()), nullptr);
    ASSERT_EQ(m_Store->m_Files.size(), 2u);
    EXPECT_NE(m_Store->FindFileItem(m_Folder.Path("d/a").c_str()), nullptr);

    // The last entry answers the end; a removed or unknown path removes nothing.
    EXPECT_EQ(m_Store->RemoveFile(m_Folder.Path("c").c_str()), m_Store->m_Files.end());
    // The end is answered both for the last entry and for a path without an entry. A caller cannot
    // tell the two apart by the result, so the number of files is checked as well.
    EXPECT_EQ(m_Store->RemoveFile(m_Folder.Path("d/b").c_str()), m_Store->m_Files.end());
    EXPECT_EQ(m_Store->RemoveFile(m_Folder.Path("d/none").c_str()), m_Store->m_Files.end());
    ASSERT_EQ(m_Store->m_Files.size(), 1u);
    EXPECT_EQ(m_Store->m_Files.begin()->second.m_ItemName, "d/a");
}

TEST_F(ManifestStore, ForEachFileListsTheServedFilesInKeyOrder)
{
    ASSERT_TRUE(Read("serverpath=sp\r\n\tpath=/p/\r\n"
                     "file=one\r\n\tname=1.bin\r\n\tsize=10\r\n\tpath=sp\r\n\tflags=3\r\n"
                     "\tfileversion=7\r\n"
                     "file=empty\r\n\tname=e.bin\r\n\tsize=0\r\n"
                     "file=hidden\r\n\tname=h.bin\r\n\tsize=5\r\n"
                     "file=odd\r\n\tname=o.bin\r\n\tsize=-1\r\n"
                     "file=two\r\n\tname=2.bin\r\n\tsize=20\r\n"));
    ASSERT_TRUE(m_Store->Resolve());
    // Marks the file as unavailable without removing it. The walk must then leave it out, as it
    // does the file of size 0. A size of -1 is not left out.
    m_Store->SetFileAvailable(m_Store->LookupPathKey(m_Folder.Path("hidden").c_str()), false);

    struct Seen
    {
        std::vector<std::string> lines;
        size_t stopAfter = 0; // 0: never
    } seen;
    // Writes one line for each file and answers whether to go on. The line is added before the
    // test, so the count is at least 1 there and a stopAfter of 0 never stops the walk.
    auto record = [](void* user, const FileRecord& file) {
        Seen& out = *static_cast<Seen*>(user);
        out.lines.push_back(std::string(file.localPath) + " " + file.remotePath + " " +
                            std::to_string(file.flags) + " " + std::to_string(file.size) + " " +
                            std::to_string(file.fileVersion));
        return out.lines.size() != out.stopAfter;
    };
    EXPECT_TRUE(m_Store->ForEachFile(record, &seen));
    EXPECT_EQ(seen.lines, (std::vector<std::string>{m_Folder.Path("one") + " /p/1.bin 3 10 7",
                                                    m_Folder.Path("odd") + " o.bin 0 -1 0",
                                                    m_Folder.Path("two") + " 2.bin 0 20 0"}));

    // A callback answering false stops the walk there.
    seen = Seen{{}, 2};
    // The return value tells a complete walk from a stopped one. The callback answers false at its
    // second file, so the third is not visited.
    EXPECT_FALSE(m_Store->ForEachFile(record, &seen));
    EXPECT_EQ(seen.lines.size(), 2u);
}

TEST_F(ManifestStore, SkippedItemsOfANestedManifestLeaveTheOuterItemWhole)
{
    // The nested text skips a file and a server of the outer one's name; the outer text goes on
    // with the properties of its own skipped file and of that server.
    m_Server.Serve("/inner", Route("file=/etc/inner\r\n\tsize=1\r\n"
                                   "server=s\r\n\tlocation=ftp://x/\r\n"));
    // This line is put in the middle of an item, so the parser leaves the outer text, reads
    // another manifest into the same store, and comes back to the properties of the item it was
    // in.
    const std::string nested = "manifest=" + m_Server.Url("/inner") + "\r\n";
    m_Server.Serve("/outer", Route("file=/etc/outer\r\n" + nested + "\tsize=1\r\n\tname=n\r\n" +
                                   "server=s\r\n\tlocation=http://s/\r\n" + nested +
                                   "\tmaxretry=3\r\n" + "file=kept\r\n\tsize=2\r\n"));
    // The read succeeds in spite of the skipped items. The size and name after the nested text
    // must be dropped with "/etc/outer" and must not reach "kept", which has its own size of 2.
    EXPECT_TRUE(m_Store->ReadManifest(m_Server.Url("/outer").c_str()));
    ASSERT_EQ(m_Store->m_Files.size(), 1u);
    EXPECT_EQ(m_Store->m_Files.begin()->second.m_ItemName, "kept");
    EXPECT_EQ(m_Store->m_Files.begin()->second.m_Size, 2);
    // The outer text gave s a valid location, but the nested one skips a server of the same name,
    // and this takes away the entry already there.
    EXPECT_EQ(m_Store->m_Servers.count("s"), 0u);
}

TEST_F(ManifestStore, AManifestNamingItselfFails)
{
    m_Server.Serve("/loop",
                   Route("file=a\r\n\tsize=1\r\nmanifest=" + m_Server.Url("/loop") + "\r\n"));
    EXPECT_FALSE(m_Store->ReadManifest(m_Server.Url("/loop").c_str()));
    // The outermost read and 16 nested ones below it, then the depth limit ends the chain. A level
    // that fails is not tried again, or the count would be higher.
    EXPECT_EQ(m_Server.RequestCount("/loop"), 17u);
    EXPECT_NE(TestSupport::NewestErrorText().find("manifest tag failed"), std::string::npos);
}

namespace {

// Draws spread over the whole range: n * k / steps for k = 0, 1 ... steps - 1, then n - 1.
class SpreadDraws : public ManifestRandomNumberGenerator
{
public:
    explicit SpreadDraws(int32_t steps) : m_Steps(steps) {}
    int32_t operator()(int32_t n) override
    {
        const int32_t k = m_Next++;
        // The product is taken in 64 bits, since n may be as large as 2147483647. With 8 steps
        // that n gives 0, 268435455, 536870911 and so on. After the last step the answer stays at
        // n - 1, the highest draw allowed.
        return k < m_Steps ? static_cast<int32_t>(static_cast<int64_t>(n) * k / m_Steps) : n - 1;
    }
    int32_t m_Steps;
    int32_t m_Next = 0;
};

// Servers a, b, c ... of the given usages all day, and a file "f" that any of them serves.
std::string ServersOfUsages(const std::vector<int64_t>& usages)
{
    std::string text;
    for (size_t i = 0; i < usages.size(); ++i) {
        // One letter for each server, so all the URLs have the same length and the letter sits at
        // a fixed place. This allows at most 26 usages.
        const std::string name(1, static_cast<char>('a' + i));
        text += "server=" + name + "\r\n\tlocation=http://" + name +
                ".invalid/\r\n\ttimeslotid=" + name + "\r\ntimeslot=" + name +
                "\r\n\tstarttime=0:00\r\n\tendtime=0:00\r\n" +
                "\tusage=" + std::to_string(usages[i]) + "\r\n";
    }
    // The file names no valid server, so all the servers take part in each choice of its URL.
    return text + "file=f\r\n\tname=f.bin\r\n\tsize=1\r\n";
}

} // namespace

// Usages come from the network: summed in 32 bits, two of 2147483647 overflow (undefined
// behaviour), a third of 2 made every choice empty and three of them always chose the first.
TEST_F(ManifestStore, UsagesBeyond32BitsAreWeighedWithoutOverflow)
{
    constexpr int64_t M = 2147483647;
    // The counts follow from the shares. For two equal weights and 8 steps, draws 0 to 3 fall in
    // the first half and 4 to 7 in the second, and the last draw goes to the second again: 4 and
    // 5. For five servers and 5 steps the two weights of 1 are too small to be hit, and the large
    // ones get 2 each.
    const struct
    {
        std::vector<int64_t> usages;
        int32_t steps;              // spread draws before the last draw
        std::vector<int> perServer; // choices of each server, the last draw included
    } cases[] = {
        {{M, M}, 8, {4, 5}},
        {{M, M, 2}, 8, {4, 4, 1}}, // the last draw falls on the small weight
        {{M, M, M}, 9, {3, 3, 4}},
        {{M, 1, M, 1, M}, 5, {2, 0, 2, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usages.size());
        ManifestInfo* store = new ManifestInfo();
        store->AddRef();
        store->m_BaseFolder = m_Folder.Root();
        std::string text = ServersOfUsages(c.usages);
        ASSERT_TRUE(
            store->ReadDirectFileFromBuffer(text.data(), static_cast<uint32_t>(text.size())));
        ASSERT_TRUE(store->Resolve());
        // A new source for each case starts again at step 0, after the links are made, so the
        // draws belong to the calls below. Each GetFileUrl must use one draw for the counts to
        // come out.
        store->SetRandomSourceForTesting(new SpreadDraws(c.steps));
        const int32_t key = store->LookupPathKey(m_Folder.Path("f").c_str());
        std::vector<int> seen(c.usages.size(), 0);
        // The bound is included: c.steps spread draws, then one more that gives n - 1.
        for (int32_t draw = 0; draw <= c.steps; ++draw) {
            const std::string url = store->GetFileUrl(key);
            ASSERT_EQ(url.size(), std::string("http://a.invalid/f.bin").size()) << url;
            ++seen[static_cast<size_t>(url[7] - 'a')];
        }
        EXPECT_EQ(seen, c.perServer);
        store->Release();
    }
}

// The same over HTTP from a server nobody here wrote, with the platform's own random draws: every
// server of three at usage 2147483647 is chosen, and never none.
TEST_F(ManifestStore, HugeUsagesServedOverHttpShareTheChoices)
{
    const std::string served = m_Folder.Folder("served");
    m_Folder.File("served/list", ServersOfUsages({2147483647, 2147483647, 2147483647}));
    auto python = TestSupport::PythonServer::FolderServer(served);
    ASSERT_TRUE(m_Store->ReadManifest(python->Url("/list").c_str()))
        << TestSupport::NewestErrorText();
    ASSERT_TRUE(m_Store->Resolve());
    const int32_t key = m_Store->LookupPathKey(m_Folder.Path("f").c_str());
    std::map<std::string, int> seen;
    // With three equal shares, the chance that a given server is missed in 300 fair draws is
    // (2/3)^300, about 1 in 10^52, so random draws do not make the test unsteady.
    for (int draw = 0; draw < 300; ++draw)
        ++seen[m_Store->GetFileUrl(key)];
    // Three different URLs, and the sum below shows that they are those of a, b and c. So no draw
    // gave the bare "f.bin" of a choice without a server.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.count(""), 0u);
    EXPECT_EQ(seen.count("http://a.invalid/f.bin") + seen.count("http://b.invalid/f.bin") +
                  seen.count("http://c.invalid/f.bin"),
              3u);
}

// A name that does not fit the 1024 characters of a path is refused with its name on the error
// stack: cut, "victim/" + "./" x 520 + "one" and the same ending in "two" both stood for
// "<base>/victim/" and one file replaced the other.
TEST_F(ManifestStore, NamesThatDoNotFitArePushedOutNotCut)
{
    std::string dots;
    for (int i = 0; i < 520; ++i)
        dots += "./";
    const std::string one = "victim/" + dots + "one";
    const std::string two = "victim/" + dots + "two";
    const std::string absolute = "/" + std::string(1100, 'x');
    // The two names in "victim/" have 1050 characters each and the absolute one 1101. They are
    // skipped while the read as a whole succeeds. The short fourth name shows that "./" is
    // normally folded away.
    ASSERT_TRUE(Read("file=" + one + "\r\n\tsize=1\r\nfile=" + two + "\r\n\tsize=2\r\nfile=" +
                     absolute + "\r\n\tsize=3\r\nfile=victim/./three\r\n\tsize=4\r\n"));
    ASSERT_EQ(m_Store->m_Files.size(), 1u);
    EXPECT_EQ(m_Store->m_Files.begin()->second.m_LocalPath, m_Folder.Path("victim/three"));
    ASSERT_TRUE(m_Store->Resolve());
    EXPECT_EQ(m_Store->LookupPathKey(m_Folder.Path("victim").c_str()), -1);

    // The error stack is walked from the newest entry, so the list is in reverse order of the
    // text: index 0 is the absolute name and index 2 the first file.
    std::vector<std::string> skipped;
    for (const Kestrave::Debug::ErrorEntry* e = Kestrave::Debug::GetErrorStack(); e; e = e->next)
        if (std::string(e->text).find("skipped") != std::string::npos)
            skipped.push_back(e->text);
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_NE(skipped[2].find("not valid skipped: victim/././"), std::string::npos);
    EXPECT_NE(skipped[1].find("not valid skipped: victim/././"), std::string::npos);
    EXPECT_NE(skipped[0].find("not valid skipped: /xxx"), std::string::npos);

    // Added by the program, the same.
    Manifests::FileItem item(two.c_str());
    item.m_Size = 5;
    // The limit is applied to the name as given: folded to "victim/two" it would fit, yet it is
    // refused. AddFileItem's result is not looked at, so the unchanged number of files shows the
    // refusal.
    m_Store->AddFileItem(two.c_str(), item);
    EXPECT_EQ(m_Store->m_Files.size(), 1u);
}

// The fallback copy: a file whose written text does not fit its 1024 characters is left out with
// its name on the error stack, and the file after it keeps its own name and size (cut, the first
// lost its line end and swallowed the second).
TEST_F(ManifestStore, AFileTooLongToWriteIsLeftOutOfTheFallbackCopy)
{
    const std::string longName(1100, 'n');
    const std::string text = "file=a\r\n\tname=" + longName + "\r\n\tsize=10\r\n" +
                             "file=b\r\n\tname=b.bin\r\n\tsize=20\r\n";
    m_Server.Serve("/m", Route(text));
    const std::string fallback = m_Folder.Path("fallback.manifest");
    // Leaving one file out of the copy does not make the load fail. It is reported on the error
    // stack only.
    ASSERT_TRUE(m_Store->LoadManifest(m_Server.Url("/m").c_str(), m_Folder.Root().c_str(),
                                      fallback.c_str()));
    EXPECT_EQ(TestSupport::NewestErrorText(),
              "Manifests::WriteManifestFile - item longer than 1023 characters skipped: a");

    ManifestInfo* again = new ManifestInfo();
    again->AddRef();
    again->m_BaseFolder = m_Folder.Root();
    // Read with ReadManifest straight from the copy, so what is checked is the written text
    // itself, without a download or a fallback in between.
    ASSERT_TRUE(again->ReadManifest(fallback.c_str()));
    ASSERT_EQ(again->m_Files.size(), 1u);
    const Manifests::FileItem& b = again->m_Files.begin()->second;
    EXPECT_EQ(b.m_ItemName, "b");
    EXPECT_EQ(b.m_FileName, "b.bin");
    EXPECT_EQ(b.m_Size, 20);
    again->Release();
}

// Ten failed tries leave the last try's result: the reason names the URL, with code 3 for a 404.
TEST_F(ManifestStore, TenFailedTriesKeepTheLastReason)
{
    m_Server.Serve("/gone", Route("no", 404));
    const std::string url = m_Server.Url("/gone");
    EXPECT_FALSE(m_Store->ReadManifest(url.c_str()));
    // An HTTP error uses up all ten tries, like a body with the wrong digest. The difference is in
    // the message, which here ends with the URL.
    EXPECT_EQ(m_Server.RequestCount("/gone"), 10u);
    const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(std::string(top->text),
              "FileManifest::ReadIndirectFile - DownloadURL failed - " + url);
    EXPECT_EQ(top->code, 3);
    EXPECT_EQ(top->category, 20);
}

// A nested manifest over HTTP may skip a server of the name the outer text is reading (freeing
// its entry), or skip it and make a new one: the outer text's next property then has no item to
// go to (it went into freed memory) and is reported.
TEST_F(ManifestStore, ANestedManifestThatDropsTheCurrentServerEndsIt)
{
    // In both cases the nested text removes the server that the outer one is reading. In the
    // second it also makes a new one of the same name, which must not be taken for the old item.
    const struct
    {
        const char* nested;
        bool kept;
    } cases[] = {
        {"server=s\r\n\tlocation=ftp://x/\r\n", false},
        {"server=s\r\n\tlocation=ftp://x/\r\nserver=s\r\n\tlocation=http://new/\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nested);
        m_Store->Clear();
        // Set after Clear, so that each case starts with an empty store over the same base folder.
        m_Store->m_BaseFolder = m_Folder.Root();
        m_Server.Serve("/inner", Route(c.nested));
        // The maxretry line comes after the nested manifest and so after its server is gone. Read
        // still answers true: a property without an item is reported on the error stack and does
        // not end the read.
        ASSERT_TRUE(Read("server=s\r\n\tlocation=http://old/\r\nmanifest_partial=" +
                         m_Server.Url("/inner") + "\r\n\tmaxretry=3\r\n"));
        EXPECT_EQ(TestSupport::NewestErrorText(),
                  "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
        ASSERT_EQ(m_Store->m_Servers.count("s"), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(m_Store->m_Servers.at("s").m_Location, "http://new/");
            // 10 is the default. The 3 of the outer text was meant for the removed server and must
            // not reach the new one, although the names are equal.
            EXPECT_EQ(m_Store->m_Servers.at("s").m_MaxRetry, 10);
        }
    }
}
