// Tests of the XHTML report: the page's frame and title, the system and firewall tables, the
// network table's rows and order and its look-up threads, the readers' tables with their running
// file numbers, and a well-formed page whatever the machine's texts hold.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CollectorMessages.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Report/HostList.h"
#include "Report/HtmlReport.h"
#include "ReportChecks.h"
#include "Run/LogBundle.h"
#include "Run/RunSupport.h"
#include "Support/TempFolder.h"
#include "ZipContents.h"

using TestCollector::CountOf;
using TestCollector::Messages;
using TestCollector::WellFormed;
using TestSupport::TempFolder;
using Vellicor::HostEntry;
using Vellicor::HostName;

namespace {

// A home folder, a system root and a host list of our own, set in this process's environment.
struct ReportMachine
{
    TempFolder tree;
    std::string hostList = tree.File("hosts", "1 localhost\n3 nothing.invalid\n");
    TestRun::FixtureRun::ScopedEnvironment environment{{
        {"HOME", tree.Root() + "/home"},
        {"XDG_CONFIG_HOME", tree.Root() + "/home/.config"},
        {"XDG_DATA_HOME", tree.Root() + "/home/.local/share"},
        {"XDG_STATE_HOME", tree.Root() + "/home/.local/state"},
        {"XDG_CACHE_HOME", tree.Root() + "/home/.cache"},
        {"VELLICOR_SYSTEM_ROOT", tree.Root() + "/root"},
        {"VELLICOR_HOST_LIST", hostList},
        {"http_proxy", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
        {"https_proxy", std::nullopt},
        {"all_proxy", std::nullopt},
        {"no_proxy", std::nullopt},
    }};
    Messages messages;
    Vellicor::LogBundle bundle{messages.reporter};

    ReportMachine() { EXPECT_TRUE(bundle.Initialize()); }

    std::string Page()
    {
        messages.entries.clear();
        Vellicor::HtmlReport report(messages.reporter, bundle);
        EXPECT_TRUE(report.Write());
        return messages.ReportText();
    }
};

// A reader outside the run's list whose table copies a file into the page as it is.
class CopyingReader : public Vellicor::FileReaderBase
{
public:
    CopyingReader(Vellicor::MessageReporter& reporter, std::string path)
        : FileReaderBase(reporter, "copied", ".*\\.copy$", 1), m_path(std::move(path))
    {}
    bool WriteHtml(unsigned* counter) override
    {
        FileReaderBase::WriteHtml(counter);
        SendReport("<p>");
        CopyFileAsHtml(m_path.c_str(), true);
        SendReport("</p>\n");
        return true;
    }

private:
    std::string m_path;
};

} // namespace

TEST(HtmlReport, PageFrameTitleAndSystemTable)
{
    ReportMachine machine;
    machine.bundle.SetVersion("Vellicor 1.1.0.85");
    const std::string page = machine.Page();
    EXPECT_EQ(0u, page.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\">\n"
                            "<head>\n<title>Vellicor 1.1.0.85</title>\n</head>\n<body>\n"
                            "<table>\n<tr><td>Name</td><td>Value</td></tr>\n"
                            "<tr><td>Vellicor</td><td>Vellicor 1.1.0.85</td></tr>\n"
                            "<tr><td>OS</td><td>Linux "))
        << page.substr(0, 400);
    EXPECT_NE(std::string::npos, page.find("<tr><td>64-bit</td><td>"));
    EXPECT_NE(std::string::npos, page.find(" MiB</td></tr>\n</table>\n"));
    const size_t end = page.size() - std::string("</body>\n</html>\n").size();
    EXPECT_EQ(end, page.rfind("</body>\n</html>\n"));
    EXPECT_TRUE(WellFormed(page));
    // Nine reader tables after the system, firewall and network tables.
    EXPECT_EQ(12u, CountOf(page, "<table>"));
    EXPECT_EQ(12u, CountOf(page, "</table>"));

    // Without a version text the title is the default one and the value cell is empty.
    machine.bundle.SetVersion("");
    const std::string untitled = machine.Page();
    EXPECT_NE(std::string::npos, untitled.find("<title>Orvanto Log Parser Report</title>\n"));
    EXPECT_NE(std::string::npos, untitled.find("<tr><td>Vellicor</td><td></td></tr>\n"));
}

TEST(HtmlReport, ReaderTablesNumberFilesAcrossTablesAndKeepEmptyTables)
{
    ReportMachine machine;
    // One file for the torrent reader (second in the list) and two for the catch-all reader
    // (last); the seven readers between them have no files.
    EXPECT_STREQ("torrent", machine.bundle.FindReader("/games/a.torrent")->Label());
    EXPECT_STREQ("Logs", machine.bundle.FindReader("/games/b.log")->Label());
    EXPECT_STREQ("Logs", machine.bundle.FindReader("/games/c.log")->Label());
    const std::string page = machine.Page();
    EXPECT_NE(std::string::npos,
              page.find("<table>\n<tr><td>launcher.db</td></tr>\n</table>\n<table>\n"
                        "<tr><td>torrent</td><td>Size</td><td>MD5</td></tr>\n"
                        "<tr><td>file#1 /games/a.torrent</td><td>unknown</td><td>?</td></tr>\n"
                        "</table>\n<table>\n<tr><td>agent.db</td></tr>\n</table>\n"))
        << page;
    EXPECT_NE(std::string::npos, page.find("<table>\n<tr><td>Logs</td></tr>\n"
                                           "<tr><td>file#2 /games/b.log</td></tr>\n"
                                           "<tr><td>file#3 /games/c.log</td></tr>\n</table>\n"));
    EXPECT_TRUE(WellFormed(page));
}

// The layout the page leaves for the archive step: its size, where the file tables begin and end,
// and a mark at the start of every 64th file row, across the readers' tables; odd bytes that the
// page replaces are counted as they are written.
TEST(HtmlReport, LayoutMarksTheFileRowsWhereThePageHasThem)
{
    ReportMachine machine;
    machine.bundle.FindReader("/games/a.torrent");
    for (int i = 0; i < 150; ++i)
        machine.bundle.FindReader("/games/log\xff" + std::to_string(i) + ".log");
    machine.messages.entries.clear();
    Vellicor::HtmlReport report(machine.messages.reporter, machine.bundle);
    ASSERT_TRUE(report.Write());
    const std::string page = machine.messages.ReportText();
    const Vellicor::ReportLayout& layout = report.Layout();
    EXPECT_TRUE(layout.known);
    EXPECT_EQ(layout.size, static_cast<int64_t>(page.size()));
    EXPECT_EQ(layout.rows, 151u);
    EXPECT_EQ(page.compare(static_cast<size_t>(layout.filesStart), 8, "<table>\n"), 0);
    EXPECT_EQ(page.substr(static_cast<size_t>(layout.filesEnd)), "</body>\n</html>\n");
    ASSERT_EQ(layout.marks.size(), 3u);
    for (size_t i = 0; i < layout.marks.size(); ++i) {
        EXPECT_EQ(layout.marks[i].rowsBefore, i * 64);
        const std::string row = "<tr><td>file#" + std::to_string(i * 64 + 1) + " /games/";
        EXPECT_EQ(page.compare(static_cast<size_t>(layout.marks[i].offset), row.size(), row), 0)
            << i;
    }
}

TEST(HtmlReport, WellFormedForAnyFileNameVersionOrHostText)
{
    ReportMachine machine;
    const std::string odd = "/games/a<b>&c\"d'e\x01\x7f\xff\xc3(\xe2\x82.log";
    machine.bundle.FindReader(odd);
    machine.bundle.FindReader("/games/z<script>.exe");
    machine.bundle.SetVersion("Vellicor <1.1> & \xfe\x02");
    std::ofstream(machine.hostList, std::ios::trunc) << "1 <b>&amp;\n2 h\xff\"q'\n";
    const std::string page = machine.Page();
    EXPECT_TRUE(WellFormed(page)) << page;
    EXPECT_NE(std::string::npos, page.find("<title>Vellicor &lt;1.1&gt; &amp; \xEF\xBF\xBD"
                                           "\xEF\xBF\xBD</title>"));
    EXPECT_NE(std::string::npos,
              page.find("file#2 /games/a&lt;b&gt;&amp;c&quot;d&apos;e\xEF\xBF\xBD\x7f"))
        << "markup escaped, bytes that are not UTF-8 or not allowed in XML replaced, no cut\n"
        << page;
    EXPECT_NE(std::string::npos, page.find("<tr><td>&lt;b&gt;&amp;amp;</td><td>#unknown</td>"));
    EXPECT_EQ(std::string::npos, page.find("<script>"));
}

TEST(HtmlReport, TextCopiedIntoThePageIsMadeWellFormed)
{
    ReportMachine machine;
    const std::string copied = machine.tree.File("raw.txt", "line <1> & \xff\xfe\x01 end\nnext\n");
    auto& readers = const_cast<std::vector<std::unique_ptr<Vellicor::FileReaderBase>>&>(
        machine.bundle.Readers());
    readers.push_back(std::make_unique<CopyingReader>(machine.messages.reporter, copied));
    const std::string page = machine.Page();
    EXPECT_TRUE(WellFormed(page)) << page;
    EXPECT_NE(std::string::npos,
              page.find("<p>line &lt;1&gt; &amp; \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end<br/>"
                        "next<br/></p>"));

    // The filter is gone once the page is written: later messages pass unchanged.
    machine.messages.entries.clear();
    machine.messages.reporter.Send(Vellicor::Report, "\xff");
    EXPECT_EQ("\xff", machine.messages.ReportText());
}

TEST(HtmlReport, NetworkTableFromTheHostList)
{
    ReportMachine machine;
    const std::string page = machine.Page();
    const size_t table = page.find("<tr><td>Name</td><td>IP</td><td>Proxy</td></tr>\n");
    ASSERT_NE(std::string::npos, table);
    EXPECT_NE(std::string::npos,
              page.find("<tr><td>localhost</td><td>127.0.0.1</td><td># no proxy</td></tr>\n"
                        "<tr><td>nothing.invalid</td><td>#unknown</td><td># no proxy</td></tr>\n"
                        "</table>\n",
                        table))
        << page.substr(table, 400);
}

TEST(HtmlReport, HostEntriesOnePerAddressInGroupsThenNamesThenAddresses)
{
    // The look-ups run on several threads at once.
    std::mutex urlsMutex;
    std::vector<std::string> urls;
    const Vellicor::AddressLookup addresses = [](const std::string& host) {
        if (host == "multi.invalid")
            return std::vector<std::string>{"127.0.0.1", "10.0.0.9", "10.0.0.10"};
        if (host == "Beta.invalid" || host == "alpha.invalid")
            return std::vector<std::string>{"192.0.2.1"};
        return std::vector<std::string>{};
    };
    const Vellicor::ProxyLookup proxies = [&](const std::string& url,
                                              std::vector<std::string>* list) {
        {
            std::lock_guard<std::mutex> hold(urlsMutex);
            urls.push_back(url);
        }
        if (url.find("multi") == std::string::npos)
            return false;
        list->push_back("proxy.invalid:3128");
        list->push_back("second.invalid:8080");
        return true;
    };
    const std::vector<HostName> hosts = {
        {"web.invalid", 5},  {"multi.invalid", 3}, {"Beta.invalid", 1},
        {"gone.invalid", 2}, {"alpha.invalid", 1}, {"redirect.invalid", 4},
    };
    const std::vector<HostEntry> entries = Vellicor::BuildHostEntries(hosts, addresses, proxies);
    struct Row
    {
        const char* host;
        const char* address;
        int group;
        const char* proxy;
    };
    const Row expected[] = {
        {"alpha.invalid", "192.0.2.1", 1, "# no proxy"},
        {"Beta.invalid", "192.0.2.1", 1, "# no proxy"},
        {"gone.invalid", "#unknown", 2, "# no proxy"},
        {"multi.invalid", "10.0.0.10", 3, "# proxy.invalid:3128;second.invalid:8080"},
        {"multi.invalid", "10.0.0.9", 3, "# proxy.invalid:3128;second.invalid:8080"},
        {"multi.invalid", "127.0.0.1", 3, "# proxy.invalid:3128;second.invalid:8080"},
        {"redirect.invalid", "#unknown", 4, "# no proxy"},
        {"web.invalid", "#unknown", 5, "# no proxy"},
    };
    ASSERT_EQ(std::size(expected), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(expected[i].host, entries[i].m_host) << i;
        EXPECT_EQ(expected[i].address, entries[i].m_address) << i;
        EXPECT_EQ(expected[i].group, entries[i].m_group) << i;
        EXPECT_EQ(expected[i].proxy, entries[i].m_proxy) << i;
    }
    std::vector<std::string> wantedUrls = {
        "http://web.invalid:80",    "http://multi.invalid:80",   "http://Beta.invalid:1119",
        "http://gone.invalid:3724", "http://alpha.invalid:1119", "http://redirect.invalid:80"};
    std::sort(wantedUrls.begin(), wantedUrls.end());
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(wantedUrls, urls);

    EXPECT_FALSE(Vellicor::HostEntryLess(entries[0], entries[0]));
    EXPECT_TRUE(Vellicor::HostEntryLess(entries[3], entries[4]));
}

// Every address look-up of the built-in list waits until all of them have started (or a generous
// time has passed): one after another, the first would wait in vain. The rows are those of the
// same answers given one at a time.
TEST(HtmlReport, AddressLookupsOfTheWholeListWaitSideBySide)
{
    const std::vector<HostName> hosts = Vellicor::BuiltInHostNames();
    const size_t addressLookups = hosts.size();
    std::mutex mutex;
    std::condition_variable arrived;
    size_t started = 0;
    size_t inFlight = 0;
    size_t mostInFlight = 0;
    const Vellicor::AddressLookup addresses = [&](const std::string& host) {
        {
            std::unique_lock<std::mutex> hold(mutex);
            ++started;
            mostInFlight = std::max(mostInFlight, ++inFlight);
            arrived.notify_all();
            arrived.wait_for(hold, std::chrono::seconds(10),
                             [&] { return started >= addressLookups; });
            --inFlight;
        }
        return host.find("media") == 0 ? std::vector<std::string>{"192.0.2.7", "192.0.2.10"}
                                       : std::vector<std::string>{};
    };
    const Vellicor::ProxyLookup proxies = [](const std::string& url,
                                             std::vector<std::string>* list) {
        if (url.find(":3724") == std::string::npos)
            return false;
        list->push_back("proxy.invalid:3128");
        return true;
    };
    const std::vector<HostEntry> entries = Vellicor::BuildHostEntries(hosts, addresses, proxies);
    EXPECT_EQ(addressLookups, mostInFlight) << "address look-ups waiting at once";

    // The same answers one host at a time, as the table has always been built.
    std::vector<HostEntry> expected;
    for (const HostName& name : hosts) {
        const std::string proxy = name.group == 2 ? "# proxy.invalid:3128" : "# no proxy";
        if (name.host.find("media") == 0) {
            expected.push_back({name.host, "192.0.2.7", name.group, proxy});
            expected.push_back({name.host, "192.0.2.10", name.group, proxy});
        } else {
            expected.push_back({name.host, "#unknown", name.group, proxy});
        }
    }
    std::stable_sort(expected.begin(), expected.end(), Vellicor::HostEntryLess);
    ASSERT_EQ(expected.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(expected[i].m_host, entries[i].m_host) << i;
        EXPECT_EQ(expected[i].m_address, entries[i].m_address) << i;
        EXPECT_EQ(expected[i].m_group, entries[i].m_group) << i;
        EXPECT_EQ(expected[i].m_proxy, entries[i].m_proxy) << i;
    }

    // A look-up that throws ends the table with that exception once every thread has ended.
    const Vellicor::AddressLookup failing =
        [](const std::string& host) -> std::vector<std::string> {
        if (host == "cdn.orvanto.invalid")
            throw std::runtime_error("lookup failed");
        return {};
    };
    EXPECT_THROW(Vellicor::BuildHostEntries(hosts, failing, nullptr), std::runtime_error);
}

// Look-ups that have not answered when the table's time is up leave their hosts unknown; the
// table is built from what has answered, and the threads still waiting end on their own later.
TEST(HtmlReport, LookupsStillWaitingAtTheDeadlineLeaveTheirHostsUnknown)
{
    std::vector<HostName> hosts = {{"fast.invalid", 1}};
    for (int i = 0; i < 300; ++i) // more than wait at once: some never start
        hosts.push_back({"slow" + std::to_string(i) + ".invalid", 2});
    // The look-ups outlive the call, so they hold nothing of this test.
    const Vellicor::AddressLookup addresses = [](const std::string& host) {
        if (host.rfind("slow", 0) == 0)
            std::this_thread::sleep_for(std::chrono::seconds(30));
        return std::vector<std::string>{"192.0.2.1"};
    };
    const Vellicor::ProxyLookup proxies = [](const std::string&, std::vector<std::string>* list) {
        list->push_back("proxy.invalid:3128");
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    const std::vector<HostEntry> entries =
        Vellicor::BuildHostEntries(hosts, addresses, proxies, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_EQ(entries.size(), hosts.size());
    EXPECT_EQ(entries[0].m_host, "fast.invalid");
    EXPECT_EQ(entries[0].m_address, "192.0.2.1");
    EXPECT_EQ(entries[0].m_proxy, "# proxy.invalid:3128");
    for (size_t i = 1; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].m_address, "#unknown") << entries[i].m_host;
        EXPECT_EQ(entries[i].m_group, 2);
    }
}

TEST(HtmlReport, AddressesOfRealLookups)
{
    const std::vector<std::string> local = Vellicor::ResolveHostAddresses("localhost");
    EXPECT_NE(local.end(), std::find(local.begin(), local.end(), "127.0.0.1"));
    EXPECT_TRUE(Vellicor::ResolveHostAddresses("nothing.invalid").empty());
    EXPECT_TRUE(Vellicor::ResolveHostAddresses("").empty());
}

// The look-ups only wait, on as many threads as there are hosts up to the table's width: each
// thread has a small stack of its own, whatever the process's stack limit would give it, so that
// a long host list does not hold address space for nothing.
TEST(HtmlReport, LookupThreadsHaveSmallStacks)
{
    std::vector<HostName> hosts;
    for (int i = 0; i < 40; ++i)
        hosts.push_back({"host" + std::to_string(i) + ".invalid", 1});
    auto sizes = std::make_shared<std::vector<size_t>>();
    auto sizesMutex = std::make_shared<std::mutex>();
    const auto noteStack = [sizes, sizesMutex] {
        pthread_attr_t attributes;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &size);
            pthread_attr_destroy(&attributes);
        }
        std::lock_guard<std::mutex> hold(*sizesMutex);
        sizes->push_back(size);
    };
    const Vellicor::AddressLookup addresses = [noteStack](const std::string&) {
        noteStack();
        return std::vector<std::string>{"192.0.2.1"};
    };
    const Vellicor::ProxyLookup proxies = [noteStack](const std::string&,
                                                      std::vector<std::string>*) {
        noteStack();
        return false;
    };
    EXPECT_EQ(Vellicor::BuildHostEntries(hosts, addresses, proxies).size(), hosts.size());
    std::lock_guard<std::mutex> hold(*sizesMutex);
    ASSERT_EQ(sizes->size(), 2 * hosts.size());
    for (size_t size : *sizes) {
        EXPECT_GT(size, 0u);
        // A sanitizer may add room of its own to what the thread asked for.
        EXPECT_LE(size, 1024u * 1024);
    }
}

TEST(HostList, BuiltInListHasFiveGroupsOfPlaceholderNames)
{
    const std::vector<HostName> hosts = Vellicor::BuiltInHostNames();
    ASSERT_EQ(110u, hosts.size());
    int counts[6] = {};
    int previous = 1;
    for (const HostName& entry : hosts) {
        ASSERT_GE(entry.group, 1);
        ASSERT_LE(entry.group, 5);
        EXPECT_GE(entry.group, previous) << "the list is written group by group";
        previous = entry.group;
        ++counts[entry.group];
        const std::string suffix = ".invalid";
        EXPECT_EQ(0, entry.host.compare(entry.host.size() - suffix.size(), suffix.size(), suffix))
            << entry.host;
    }
    EXPECT_EQ(25, counts[1]);
    EXPECT_EQ(6, counts[2]);
    EXPECT_EQ(15, counts[3]);
    EXPECT_EQ(15, counts[4]);
    EXPECT_EQ(49, counts[5]);
    EXPECT_STREQ("1119", Vellicor::HostGroupPort(1));
    EXPECT_STREQ("3724", Vellicor::HostGroupPort(2));
    EXPECT_STREQ("80", Vellicor::HostGroupPort(3));
    EXPECT_STREQ("80", Vellicor::HostGroupPort(5));
}

TEST(HostList, ListFileLinesAndFallBack)
{
    const std::vector<HostName> parsed = Vellicor::ParseHostList("1 localhost\n"
                                                                 "  3   nothing.invalid  \r\n"
                                                                 "# 2 commented.invalid\n"
                                                                 "\n"
                                                                 "6 six.invalid\n"
                                                                 "0 zero.invalid\n"
                                                                 "2\n"
                                                                 "x host.invalid\n"
                                                                 "2x host.invalid\n"
                                                                 "4 two words\n"
                                                                 "5 last.invalid");
    ASSERT_EQ(3u, parsed.size());
    EXPECT_EQ("localhost", parsed[0].host);
    EXPECT_EQ(1, parsed[0].group);
    EXPECT_EQ("nothing.invalid", parsed[1].host);
    EXPECT_EQ(3, parsed[1].group);
    EXPECT_EQ("last.invalid", parsed[2].host);
    EXPECT_EQ(5, parsed[2].group);

    TempFolder tree;
    const std::string file = tree.File("hosts", "2 tracker.invalid\n");
    {
        TestRun::FixtureRun::ScopedEnvironment environment{{{"VELLICOR_HOST_LIST", file}}};
        const auto hosts = Vellicor::LoadHostNames();
        ASSERT_EQ(1u, hosts.size());
        EXPECT_EQ("tracker.invalid", hosts[0].host);
    }
    for (const char* value : {"", "/nonexistent/hosts"}) {
        TestRun::FixtureRun::ScopedEnvironment environment{{{"VELLICOR_HOST_LIST", value}}};
        EXPECT_EQ(110u, Vellicor::LoadHostNames().size()) << value;
    }
    TestRun::FixtureRun::ScopedEnvironment unset{{{"VELLICOR_HOST_LIST", std::nullopt}}};
    EXPECT_EQ(110u, Vellicor::LoadHostNames().size());
}

TEST(HtmlReport, FirewallTableFromThePropertyList)
{
    using Platform::PropertyList::Value;
    const std::string header = "<table>\n<tr><td>globalstate</td><td>allowsignedenabled</td>"
                               "<td>stealthenabled</td></tr>\n";
    TempFolder tree;
    Value settings = Value::MakeDictionary();
    settings.Set("globalstate", Value::MakeInteger(2));
    settings.Set("allowsignedenabled", Value::MakeBoolean(false));
    settings.Set("stealthenabled", Value::MakeString("1"));
    const std::string binary = tree.Root() + "/alf-binary.plist";
    ASSERT_TRUE(Platform::PropertyList::WriteFile(binary.c_str(), settings,
                                                  Platform::PropertyList::Format::Binary));
    EXPECT_EQ(header + "<tr><td>2</td><td>0</td><td>Unknown</td></tr>\n</table>\n",
              Vellicor::FirewallHtml(binary.c_str()));

    Value reals = Value::MakeDictionary();
    reals.Set("globalstate", Value::MakeReal(2.5));
    reals.Set("stealthenabled", Value::MakeBoolean(true));
    const std::string xml = tree.Root() + "/alf.plist";
    ASSERT_TRUE(
        Platform::PropertyList::WriteFile(xml.c_str(), reals, Platform::PropertyList::Format::Xml));
    EXPECT_EQ(header + "<tr><td>2.5</td><td>Unknown</td><td>1</td></tr>\n</table>\n",
              Vellicor::FirewallHtml(xml.c_str()));

    // Integers are shown as the list writes them, unsigned ones above the signed range too.
    const std::string wide = tree.File(
        "alf-wide.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                          "<dict><key>globalstate</key><integer>18446744073709551615</integer>"
                          "<key>allowsignedenabled</key><integer>-1</integer>"
                          "<key>stealthenabled</key><integer>9223372036854775808</integer>"
                          "</dict></plist>\n");
    EXPECT_EQ(header + "<tr><td>18446744073709551615</td><td>-1</td><td>9223372036854775808</td>"
                       "</tr>\n</table>\n",
              Vellicor::FirewallHtml(wide.c_str()));

    const std::string unknown = header + "<tr><td>Unknown</td><td>Unknown</td><td>Unknown</td>"
                                         "</tr>\n</table>\n";
    Value array = Value::MakeArray();
    array.Append(Value::MakeInteger(1));
    const std::string arrayPath = tree.Root() + "/array.plist";
    ASSERT_TRUE(Platform::PropertyList::WriteFile(arrayPath.c_str(), array,
                                                  Platform::PropertyList::Format::Xml));
    EXPECT_EQ(unknown, Vellicor::FirewallHtml(arrayPath.c_str()));
    EXPECT_EQ(unknown, Vellicor::FirewallHtml(tree.File("garbage.plist", "not a list").c_str()));
    EXPECT_EQ(unknown, Vellicor::FirewallHtml((tree.Root() + "/missing.plist").c_str()));
    EXPECT_EQ(unknown, Vellicor::FirewallHtml(""));
    EXPECT_EQ(unknown, Vellicor::FirewallHtml(nullptr));

    // The report reads the list below the system root; without it all three cells are unknown.
    ReportMachine machine;
    Vellicor::HtmlReport report(machine.messages.reporter, machine.bundle);
    EXPECT_EQ(unknown, report.GetFirewallHtml());
    const std::string preferences = machine.tree.Root() + "/root/Library/Preferences";
    machine.tree.Folder("root/Library/Preferences");
    ASSERT_TRUE(Platform::PropertyList::WriteFile((preferences + "/com.apple.alf.plist").c_str(),
                                                  settings, Platform::PropertyList::Format::Xml));
    EXPECT_EQ(header + "<tr><td>2</td><td>0</td><td>Unknown</td></tr>\n</table>\n",
              report.GetFirewallHtml());
    EXPECT_NE(std::string::npos,
              machine.Page().find("<tr><td>2</td><td>0</td><td>Unknown</td></tr>\n</table>\n"));
}
