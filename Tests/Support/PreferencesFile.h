// Test helper: writes the launcher's preference file, "net.orvanto.plist", into a configuration
// folder (XDG_CONFIG_HOME must point at it for the preference layer to read it).
#pragma once

#include <string>

#include "Platform/PropertyList/PropertyList.h"

namespace TestSupport {

inline bool
WritePreferences(const std::string& configHome, const Platform::PropertyList::Value& root,
                 Platform::PropertyList::Format format = Platform::PropertyList::Format::Xml)
{
    return Platform::PropertyList::WriteFile((configHome + "/net.orvanto.plist").c_str(), root,
                                             format);
}

} // namespace TestSupport
