// The report page: declaration, head with its title, the system table, the firewall and network
// tables and the readers' tables, with every report text made well-formed on its way out.
#include "Report/HtmlReport.h"

#include <cstring>
#include <utility>

#include "Run/LogBundle.h"
#include "System/Hardware/OSVersion.h"
#include "System/Memory/Memory.h"
#include "Version/PlatformVersion.h"
#include "XmlText.h"

namespace Vellicor {
namespace {

constexpr const char* kDefaultTitle = "Orvanto Log Parser Report";

std::string Escaped(const std::string& text)
{
    std::string out;
    AppendXmlText(out, text.data(), text.size());
    return out;
}

std::string ValueRow(const char* name, const std::string& escapedValue)
{
    return std::string("<tr><td>") + name + "</td><td>" + escapedValue + "</td></tr>\n";
}

// While it lives, every report text sent through the reporter (also by the readers, which hold
// the same reporter) has its bytes that are not UTF-8 or not allowed in XML replaced, and the
// bytes handed on are counted in *written (set to 0 here; left as it is for a silent reporter).
class WellFormedReportText
{
public:
    WellFormedReportText(MessageReporter& reporter, int64_t* written)
        : m_reporter(reporter), m_saved(reporter.m_callback)
    {
        if (!m_saved)
            return;
        *written = 0;
        auto forward = m_saved;
        m_reporter.m_callback = [forward, written](LogMessage kind, void* text, void* userData) {
            if (kind != Report || text == nullptr) {
                forward(kind, text, userData);
                return;
            }
            const char* raw = static_cast<const char*>(text);
            std::string clean;
            AppendXmlChars(clean, raw, std::strlen(raw));
            *written += static_cast<int64_t>(clean.size());
            forward(kind, clean.data(), userData);
        };
    }
    ~WellFormedReportText() { m_reporter.m_callback = std::move(m_saved); }
    WellFormedReportText(const WellFormedReportText&) = delete;
    WellFormedReportText& operator=(const WellFormedReportText&) = delete;

private:
    MessageReporter& m_reporter;
    std::function<void(LogMessage, void*, void*)> m_saved;
};

} // namespace

HtmlReport::HtmlReport(MessageReporter& reporter, LogBundle& bundle)
    : m_reporter(&reporter), m_bundle(&bundle)
{}

bool HtmlReport::Write()
{
    m_written = -1;
    m_layout = ReportLayout{};
    {
        WellFormedReportText filter(*m_reporter, &m_written);
        WriteXmlDeclaration();
        WriteHtmlOpen();
        WriteHead();
        WriteBody();
        WriteHtmlClose();
    }
    m_layout.known = m_written >= 0;
    m_layout.size = m_written;
    return true;
}

bool HtmlReport::WriteText(const char* text)
{
    m_reporter->Send(Report, text);
    return true;
}

bool HtmlReport::WriteXmlDeclaration()
{
    return WriteText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
}

bool HtmlReport::WriteHtmlOpen()
{
    return WriteText("<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\">\n");
}

bool HtmlReport::WriteHead()
{
    WriteText("<head>\n");
    WriteTitle();
    return WriteText("</head>\n");
}

bool HtmlReport::WriteTitle()
{
    const std::string& version = m_bundle->Version();
    const std::string title =
        "<title>" + Escaped(version.empty() ? kDefaultTitle : version) + "</title>\n";
    return WriteText(title.c_str());
}

bool HtmlReport::WriteBody()
{
    WriteText("<body>\n");
    WriteTables();
    unsigned fileCounter = 1;
    m_layout.filesStart = m_written;
    const auto markRow = [this] {
        if (m_layout.rows % ReportLayout::k_markEvery == 0)
            m_layout.marks.push_back({m_written, m_layout.rows});
        ++m_layout.rows;
    };
    for (const auto& reader : m_bundle->Readers()) {
        reader->SetBeforeRow(markRow);
        reader->WriteHtml(&fileCounter);
        reader->SetBeforeRow({});
    }
    m_layout.filesEnd = m_written;
    WriteRefusedLinks();
    return WriteText("</body>\n");
}

bool HtmlReport::WriteTables()
{
    WriteSystemTable();
    WriteFirewallTable();
    return WriteNetworkTable();
}

bool HtmlReport::WriteRefusedLinks()
{
    const std::vector<RefusedLink>& links = m_bundle->Walker().RefusedLinks();
    if (links.empty())
        return true;
    WriteText("<table>\n");
    WriteText("<tr><td>Link not followed</td><td>Target</td></tr>\n");
    for (const RefusedLink& link : links) {
        const std::string row =
            "<tr><td>" + Escaped(link.path) + "</td><td>" + Escaped(link.target) + "</td></tr>\n";
        WriteText(row.c_str());
    }
    return WriteText("</table>\n");
}

bool HtmlReport::WriteSystemTable()
{
    WriteText("<table>\n");
    WriteText("<tr><td>Name</td><td>Value</td></tr>\n");
    WriteText(ValueRow("Vellicor", Escaped(m_bundle->Version())).c_str());
    WriteText(ValueRow("OS", Escaped(GetOSVersionString())).c_str());
    Kestrave::System::OSVersion os{};
    Kestrave::System::GetOSVersion(&os);
    WriteText(ValueRow("64-bit", os.is64Bit ? "true" : "false").c_str());
    const long long mebibytes =
        static_cast<long long>(Kestrave::Memory::GetPhysicalMemory(1) / 1048576);
    WriteText(ValueRow("RAM", std::to_string(mebibytes) + " MiB").c_str());
    return WriteText("</table>\n");
}

bool HtmlReport::WriteFirewallTable()
{
    const std::string table = GetFirewallHtml();
    if (!table.empty())
        WriteText(table.c_str());
    return true;
}

bool HtmlReport::WriteNetworkTable()
{
    WriteText("<table>\n");
    WriteText("<tr><td>Name</td><td>IP</td><td>Proxy</td></tr>\n");
    for (const HostEntry& entry : BuildHostList()) {
        const std::string row = "<tr><td>" + Escaped(entry.m_host) + "</td><td>" +
                                Escaped(entry.m_address) + "</td><td>" + Escaped(entry.m_proxy) +
                                "</td></tr>\n";
        WriteText(row.c_str());
    }
    return WriteText("</table>\n");
}

bool HtmlReport::WriteHtmlClose()
{
    return WriteText("</html>\n");
}

} // namespace Vellicor
