// Test helper of the version tests: information lists written as XML, and an information source
// that answers from a table of paths instead of the disk and counts how often it is asked.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Bundle/BundleInfo.h"

namespace TestVersion {

// An XML property list whose root dictionary holds the given string values.
inline std::string InfoPlist(const std::vector<std::pair<std::string, std::string>>& strings)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : strings)
        text += "<key>" + key + "</key><string>" + value + "</string>\n";
    return text + "</dict>\n</plist>\n";
}

// Installs itself as the information source for its lifetime.
class FakeInfo
{
public:
    FakeInfo() : m_previous(Platform::Bundle::SetInfoSource(&Answer)) { s_current = this; }
    ~FakeInfo()
    {
        Platform::Bundle::SetInfoSource(m_previous);
        s_current = nullptr;
    }
    FakeInfo(const FakeInfo&) = delete;
    FakeInfo& operator=(const FakeInfo&) = delete;

    void Set(const std::string& path, Platform::Bundle::InfoDictionary info)
    {
        m_lists[path] = std::move(info);
    }
    int Asked() const { return m_asked; }
    void ResetCount() { m_asked = 0; }

private:
    static bool Answer(const char* path, Platform::Bundle::InfoDictionary* out)
    {
        FakeInfo* self = s_current;
        ++self->m_asked;
        auto found = self->m_lists.find(path ? path : "");
        if (found == self->m_lists.end())
            return false;
        *out = found->second;
        return true;
    }

    static inline FakeInfo* s_current = nullptr;
    Platform::Bundle::InfoSource m_previous;
    std::map<std::string, Platform::Bundle::InfoDictionary> m_lists;
    int m_asked = 0;
};

} // namespace TestVersion
