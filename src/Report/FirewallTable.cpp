// The report's firewall table from the application firewall's property list.
#include <cstdio>

#include "Platform/Folders/Folders.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Report/HtmlReport.h"

namespace Vellicor {
namespace {

constexpr const char* kFirewallPlist = "/Library/Preferences/com.apple.alf.plist";
constexpr const char* kKeys[] = {"globalstate", "allowsignedenabled", "stealthenabled"};

// A number as its decimal text (a boolean as 1 or 0), anything else "Unknown".
std::string NumberText(const Platform::PropertyList::Value* value)
{
    using Platform::PropertyList::Type;
    if (value == nullptr)
        return "Unknown";
    char text[64];
    switch (value->GetType()) {
    case Type::Integer:
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value->GetInteger()));
        return text;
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

std::string FirewallHtml(const char* plistPath)
{
    std::string table = "<table>\n<tr><td>globalstate</td><td>allowsignedenabled</td>"
                        "<td>stealthenabled</td></tr>\n";
    Platform::PropertyList::Value root;
    const bool readable = plistPath != nullptr && plistPath[0] != '\0' &&
                          Platform::PropertyList::ReadFile(plistPath, &root) &&
                          root.Is(Platform::PropertyList::Type::Dictionary);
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
    return FirewallHtml(path);
}

} // namespace Vellicor
