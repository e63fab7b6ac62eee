// The report's firewall table from the application firewall's property list.
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "Platform/Folders/Folders.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Report/HtmlReport.h"
#include "System/Debug/ErrorStack.h"

namespace Vellicor {
namespace {

constexpr const char* kFirewallPlist = "/Library/Preferences/com.apple.alf.plist";
constexpr const char* kKeys[] = {"globalstate", "allowsignedenabled", "stealthenabled"};
// The error-stack code of a platform layer's "no such file" (its system errors are 100 + errno).
constexpr int32_t k_missingFileCode = 100 + ENOENT;

// A number as its decimal text (a boolean as 1 or 0), anything else "Unknown".
std::string NumberText(const Platform::PropertyList::Value* value)
{
    using Platform::PropertyList::Type;
    if (value == nullptr)
        return "Unknown";
    char text[64];
    switch (value->GetType()) {
    case Type::Integer:
        return value->IntegerText();
    case Type::Real:
        std::snprintf(text, sizeof text, "%.15g", value->GetReal());
        return text;
    case Type::Boolean:
        return value->GetBoolean() ? "1" : "0";
    default:
        return "Unknown";
    }
}

} // namespace

std::string FirewallHtml(const char* plistPath, std::string* warning)
{
    std::string table = "<table>\n<tr><td>globalstate</td><td>allowsignedenabled</td>"
                        "<td>stealthenabled</td></tr>\n";
    Platform::PropertyList::Value root;
    bool readable = false;
    if (plistPath != nullptr && plistPath[0] != '\0') {
        readable = Platform::PropertyList::ReadFile(plistPath, &root);
        // A list that is there but refused or broken is named; a missing one is the usual case.
        const Kestrave::Debug::ErrorEntry* reason = Kestrave::Debug::GetErrorStack();
        if (!readable && warning && reason && reason->code != k_missingFileCode)
            *warning = std::string("firewall list not read: ") + reason->text;
        readable = readable && root.Is(Platform::PropertyList::Type::Dictionary);
    }
    table += "<tr>";
    for (const char* key : kKeys)
        table +=
            "<td>" + (readable ? NumberText(root.Find(key)) : std::string("Unknown")) + "</td>";
    table += "</tr>\n</table>\n";
    return table;
}

std::string HtmlReport::GetFirewallHtml()
{
    char path[1024];
    if (!Platform::Folders::ResolveSystemPath(kFirewallPlist, path, sizeof path))
        path[0] = '\0';
    std::string warning;
    std::string table = FirewallHtml(path, &warning);
    if (!warning.empty())
        m_reporter->Send(Warning, warning.c_str());
    return table;
}

} // namespace Vellicor
