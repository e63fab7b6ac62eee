// The manifest store's listings and the changes of its items made by the streaming package.
#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "System/File/File.h"

namespace Kestrave::Streaming {
namespace {

// Looks up, lists and changes the items the store keeps in its maps. Files are held under integer
// keys made from their paths, so calls that take a path first turn it into a key. SetFileAvailable
// and ApplyValidServers hide or show a file without removing it, and the listings leave out hidden
// files and those of size 0. ForEachFile joins the remote path as it goes, and GetFileList is that
// walk with a collecting callback.
bool Listed(const Manifests::FileItem& file)
{
    return file.m_Available && file.m_Size != 0;
}

// The folder made absolute, ended with one '/', with '/' separators; empty when it fails.
std::string PrepareFolder(const char* folder)
{
    char absolute[1024];
    if (!folder || !Kestrave::File::MakeAbsolutePath(folder, absolute, sizeof(absolute), false))
        return std::string();
    std::string out = absolute;
    for (char& c : out)
        if (c == '\\')
            c = '/';
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    // Trailing separators are stripped before one is added, so "/data/maps//" becomes
    // "/data/maps/" and the root stays "/". The callers rely on this ending to compare whole
    // folder names.
    return out + '/';
}

} // namespace

Manifests::FileItem* ManifestInfo::FindFileByName(const char* name)
{
    // The first entry whose name matches decides: if it is unavailable the result is null, and the
    // search does not go on. A null name is looked up as an empty one.
    for (auto& entry : m_Files)
        if (strcasecmp(entry.second.m_ItemName.c_str(), name ? name : "") == 0)
            return entry.second.m_Available ? &entry.second : nullptr;
    return nullptr;
}

std::map<int32_t, Manifests::FileItem>::iterator ManifestInfo::RemoveFileByKey(int32_t key)
{
    auto found = m_Files.find(key);
    // Returns the entry after the erased one, so a loop over the files can go on from it; an
    // unknown key gives end().
    return found == m_Files.end() ? m_Files.end() : m_Files.erase(found);
}

std::map<int32_t, Manifests::FileItem>::iterator ManifestInfo::RemoveFile(const char* path)
{
    return RemoveFileByKey(LookupPathKey(path));
}

void ManifestInfo::SetFileAvailable(int32_t key, bool available)
{
    auto found = m_Files.find(key);
    if (found != m_Files.end())
        found->second.m_Available = available;
}

void ManifestInfo::ApplyValidServers(const std::vector<std::string>& servers)
{
    // A file stays available only if each of its valid servers is in the list, compared with case;
    // one that names none is available. With servers a and b on the file and only a in the list,
    // it is hidden. This overwrites what SetFileAvailable set before.
    for (auto& entry : m_Files) {
        bool available = true;
        for (const std::string& name : entry.second.m_ValidServers)
            if (std::find(servers.begin(), servers.end(), name) == servers.end())
                available = false;
        entry.second.m_Available = available;
    }
}

bool ManifestInfo::ForEachFile(FileCallback callback, void* user)
{
    for (auto& entry : m_Files) {
        Manifests::FileItem& file = entry.second;
        if (!Listed(file))
            continue;
        // No separator is added, so the server path must bring its own. The joined text is stored
        // in the item because the record is given a pointer to it, which must not lead into a
        // temporary.
        file.m_RemotePath = file.m_ServerPath + file.m_FileName;
        const FileRecord record{file.m_LocalPath.c_str(), file.m_RemotePath.c_str(), file.m_Flags,
                                file.m_Size, file.m_FileVersion};
        // The callback must not remove the current file, as the loop still needs its entry to step
        // on.
        if (!callback(user, record))
            return false;
    }
    return true;
}

std::vector<FileRecord> ManifestInfo::GetFileList()
{
    std::vector<FileRecord> out;
    ForEachFile(
        [](void* user, const FileRecord& record) {
            static_cast<std::vector<FileRecord>*>(user)->push_back(record);
            return true;
        },
        &out);
    return out;
}

std::vector<std::string> ManifestInfo::GetLocalPaths() const
{
    std::vector<std::string> out;
    for (const auto& entry : m_Files)
        if (entry.second.m_Available && entry.second.m_Size > 0)
            out.push_back(entry.second.m_LocalPath);
    return out;
}

std::vector<std::string> ManifestInfo::ListFilesInFolder(const char* folder) const
{
    std::vector<std::string> out;
    const std::string prepared = PrepareFolder(folder);
    for (const auto& entry : m_Files) {
        const Manifests::FileItem& file = entry.second;
        if (!file.m_Available || file.m_Size <= 0)
            continue;
        const size_t slash = file.m_LocalPath.find_last_of('/');
        if (slash == std::string::npos)
            continue;
        // The compared part keeps its slash: "/data/maps/a.bin" matches the folder "/data/maps/"
        // and yields "a.bin", while files in deeper folders differ. A folder that could not be
        // prepared is empty and matches nothing.
        if (strcasecmp(file.m_LocalPath.substr(0, slash + 1).c_str(), prepared.c_str()) == 0)
            out.push_back(file.m_LocalPath.substr(slash + 1));
    }
    return out;
}

std::vector<std::string> ManifestInfo::ListSubfolders(const char* folder) const
{
    std::vector<std::string> out;
    const std::string prepared = PrepareFolder(folder);
    for (const auto& entry : m_Files) {
        const Manifests::FileItem& file = entry.second;
        // The empty test is needed because comparing 0 characters would match every file.
        if (!Listed(file) || prepared.empty() ||
            strncasecmp(file.m_LocalPath.c_str(), prepared.c_str(), prepared.size()) != 0)
            continue;
        const std::string rest = file.m_LocalPath.substr(prepared.size());
        const size_t slash = rest.find_last_of('/');
        if (slash == std::string::npos)
            continue;
        // The whole path below the folder is kept, not just its first level: "x/y/a.bin" gives
        // "x/y/". Repeats are dropped by exact comparison.
        const std::string sub = rest.substr(0, slash + 1);
        if (std::find(out.begin(), out.end(), sub) == out.end())
            out.push_back(sub);
    }
    return out;
}

void ManifestInfo::SetParameterInt(const char* name, int32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    SetParameter(name, text);
}

void ManifestInfo::SetServerPath(const char* name, const char* path)
{
    Manifests::ServerPathItem item(name);
    item.m_Path = path ? path : "";
    // The key comes from the item, whose constructor has turned a null name into an empty one.
    m_ServerPaths[item.m_ItemName] = item;
}

void ManifestInfo::SetTransport(const char* name, const Manifests::TransportItem& item)
{
    Manifests::TransportItem copy(name);
    copy.m_Md5Size = item.m_Md5Size;
    copy.m_SplitSize = item.m_SplitSize;
    m_Transports[copy.m_ItemName] = copy;
}

void ManifestInfo::AddServerItem(const char* name, const Manifests::ServerItem& item)
{
    Manifests::ServerItem& entry = m_Servers[name ? name : ""] = item;
    // The assignment brought the source's name along; the entry must carry the name it is filed
    // under, since the reader erases servers by m_ItemName.
    entry.m_ItemName = name ? name : "";
    m_ServerList->AddServer(entry.m_Location.c_str());
}

void ManifestInfo::AddFileItem(const char* path, const Manifests::FileItem& item)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    m_Sealed = false;
    std::string localPath;
    ResolveLocalPath(path, localPath);
    // Without a local path or a key nothing is added, yet m_Sealed is still set again below.
    const int32_t key = localPath.empty() ? -1 : RegisterPath(path, localPath.c_str());
    if (key >= 0) {
        Manifests::FileItem& entry = m_Files[key] = item;
        entry.m_LocalPath = localPath;
        // A transport or server path item that shares the file's item name takes precedence over
        // what the given item named.
        if (m_Transports.count(item.m_ItemName))
            entry.m_TransportName = item.m_ItemName;
        if (m_ServerPaths.count(item.m_ItemName))
            entry.m_ServerPath = entry.m_ServerPathName = item.m_ItemName;
    }
    m_Sealed = true;
}

void ManifestInfo::SetFileTransportName(const char* path, const char* name)
{
    auto found = m_Files.find(LookupPathKey(path));
    if (found != m_Files.end())
        found->second.m_TransportName = name ? name : "";
}

void ManifestInfo::SetFileServerPath(const char* path, const char* value)
{
    auto found = m_Files.find(LookupPathKey(path));
    if (found != m_Files.end())
        found->second.m_ServerPath = found->second.m_ServerPathName = value ? value : "";
}

} // namespace Kestrave::Streaming
