// The collector's report: an XHTML page sent as report-output messages through the run's message
// channel. It holds the system table, the state of the application firewall, the network table
// (each listed host resolved and its proxy looked up) and one table per file reader. Every text
// that comes from the machine is escaped, and while the page is written every report text passes
// a filter that replaces bytes which are not UTF-8 or not allowed in XML, so the page is
// well-formed whatever a path, a version or a host holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "MessageReporter.h"
#include "Report/HostList.h"
#include "Report/ReportLayout.h"

namespace Vellicor {

class LogBundle;

// One row of the network table.
struct HostEntry
{
    std::string m_host;
    std::string m_address; // dotted IPv4 address, or "#unknown"
    int m_group;           // 1 to 5
    std::string m_proxy;   // "# " and the proxies, or "# no proxy"
};

// By group, then host name and address without regard to case.
bool HostEntryLess(const HostEntry& a, const HostEntry& b);

// The IPv4 addresses of a host as dotted text, none when it does not resolve.
using AddressLookup = std::function<std::vector<std::string>(const std::string& host)>;
// The proxies for a URL appended to the list; false when none applies.
using ProxyLookup = std::function<bool(const std::string& url, std::vector<std::string>* list)>;

// How many look-ups of the network table wait at once: enough for the address look-ups of the
// built-in list to wait side by side, so that a resolver that drops every query costs the table
// one time-out rather than one per host.
constexpr size_t k_hostLookupsAtOnce = 128;

// How much longer than one name's resolver time-out the whole network table may take.
constexpr std::chrono::milliseconds k_hostTableMargin{200};

// The longest the resolver waits for one name: its time-out times its attempts times its servers
// (from the resolver configuration).
std::chrono::milliseconds ResolverTimeLimit();

// The network table's entries for the hosts: one per address (one "#unknown" entry for a host
// without any), each with the host's proxy text, sorted with HostEntryLess. The look-ups run side
// by side on up to k_hostLookupsAtOnce threads, so both must be safe to call from several threads
// at once. The table is done within the time limit: a host whose look-up has not answered by then
// shows as unknown (no address, no proxy), and its thread ends on its own later: the look-ups are
// copied, and must not refer to anything that may end before they do.
std::vector<HostEntry>
BuildHostEntries(const std::vector<HostName>& hosts, const AddressLookup& addresses,
                 const ProxyLookup& proxies,
                 std::chrono::milliseconds timeLimit = std::chrono::hours(1));
// The host's addresses through Kestrave::Socket::GetHostAddresses (room for 16).
std::vector<std::string> ResolveHostAddresses(const std::string& host);

// The firewall table of a property list: its three values as decimal numbers (booleans 1 or 0),
// "Unknown" for a value that is missing or not a number, and for all three when the file cannot be
// read as a dictionary. A file that is there but cannot be read (refused, unreadable, malformed)
// is named with the reason in *warning (optional).
std::string FirewallHtml(const char* plistPath, std::string* warning = nullptr);

class HtmlReport
{
public:
    HtmlReport(MessageReporter& reporter, LogBundle& bundle);

    // The whole page; always true.
    bool Write();

    bool WriteXmlDeclaration();
    bool WriteHtmlOpen();
    bool WriteHead();
    bool WriteTitle();
    bool WriteBody();
    bool WriteTables();
    bool WriteSystemTable();
    bool WriteFirewallTable();
    bool WriteNetworkTable();
    // The links the walk did not follow (their owner owns not what they name), after the files.
    bool WriteRefusedLinks();
    bool WriteHtmlClose();
    // Sends the text unchanged.
    bool WriteText(const char* text);
    bool WriteFooter() { return true; }
    // Where the file tables lie in the page Write wrote.
    const ReportLayout& Layout() const { return m_layout; }

    // The firewall table of the machine's "/Library/Preferences/com.apple.alf.plist" (under the
    // system root).
    std::string GetFirewallHtml();
    // The hosts of LoadHostNames, resolved and with their proxies, sorted.
    std::vector<HostEntry> BuildHostList();

private:
    MessageReporter* m_reporter;
    LogBundle* m_bundle;
    // The page's bytes so far, as they reach the reporter's callback; -1 while they are not
    // counted.
    int64_t m_written = -1;
    ReportLayout m_layout;
};

} // namespace Vellicor
