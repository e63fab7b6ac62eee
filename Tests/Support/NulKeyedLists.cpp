// Property lists with a NUL byte in a dictionary key; see NulKeyedLists.h.
#include "Support/NulKeyedLists.h"

#include "Platform/PropertyList/PropertyList.h"

namespace TestSupport {

std::string BinaryListWithNulKey()
{
    namespace PL = Platform::PropertyList;
    PL::Value root = PL::Value::MakeDictionary();
    root.Set("Region", PL::Value::MakeString("eu"));
    root.Set("K\xc3\xa9y", PL::Value::MakeBoolean(true));
    std::string bytes;
    if (!PL::Serialize(root, PL::Format::Binary, &bytes))
        return std::string();
    // "K", "é", "y" as big-endian UTF-16 units; the "é" becomes U+0000.
    const std::string units("\x00K\x00\xe9\x00y", 6);
    const size_t at = bytes.find(units);
    if (at == std::string::npos || bytes.find(units, at + 1) != std::string::npos)
        return std::string();
    bytes[at + 3] = '\0';
    return bytes;
}

std::string XmlListWithNulKey()
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<plist version=\"1.0\"><dict>"
                       "<key>Region</key><string>eu</string>"
                       "<key>K") +
           '\0' + "y</key><true/></dict></plist>\n";
}

} // namespace TestSupport
