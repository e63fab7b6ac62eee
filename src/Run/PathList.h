// A list of paths used as a stack, with a hash set beside it so that membership tests do not
// scan the list. Paths compare byte for byte.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace Vellicor {

class PathList
{
public:
    bool Empty() const { return m_items.empty(); }
    size_t Size() const { return m_items.size(); }
    bool Contains(const std::string& path) const { return m_members.count(path) != 0; }
    const std::vector<std::string>& Items() const { return m_items; }

    void Append(const std::string& path);
    // Takes the last path off the list.
    std::string TakeLast();
    // Removes the path from wherever it stands; false when it is not in the list.
    bool Remove(const std::string& path);

private:
    void Forget(const std::string& path);

    std::vector<std::string> m_items;
    // How often each path stands in m_items.
    std::unordered_map<std::string, size_t> m_members;
};

} // namespace Vellicor
