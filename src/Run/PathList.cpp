// PathList: the stack operations that keep the list and its member counts in step.
#include "PathList.h"

#include <algorithm>

namespace Vellicor {

void PathList::Append(const std::string& path)
{
    m_items.push_back(path);
    ++m_members[path];
}

void PathList::Forget(const std::string& path)
{
    auto it = m_members.find(path);
    if (it != m_members.end() && --it->second == 0)
        m_members.erase(it);
}

std::string PathList::TakeLast()
{
    std::string path = std::move(m_items.back());
    m_items.pop_back();
    Forget(path);
    return path;
}

bool PathList::Remove(const std::string& path)
{
    if (!Contains(path))
        return false;
    m_items.erase(std::find(m_items.begin(), m_items.end(), path));
    Forget(path);
    return true;
}

} // namespace Vellicor
