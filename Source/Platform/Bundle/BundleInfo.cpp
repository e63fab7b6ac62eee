// The information dictionary of a bundle: the string values of its Info.plist.
#include "Platform/Bundle/BundleInfo.h"

#include <sys/stat.h>

#include <atomic>

#include "Platform/Bundle/Bundle.h"
#include "Platform/PropertyList/PropertyList.h"

namespace Platform::Bundle {
namespace {

// Null means that the files answer. It is atomic because lookups and replacements may come from
// different threads.
std::atomic<InfoSource> g_infoSource{nullptr};

bool ReadFromFiles(const char* path, InfoDictionary* out)
{
    struct stat status;
    if (path == nullptr || *path == '\0' || stat(path, &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    PropertyList::Value list;
    if (!ReadInfoPlist(path, &list) || !list.Is(PropertyList::Type::Dictionary))
        return false;
    // Should a key occur twice among the entries, the later string replaces the earlier one.
    for (const PropertyList::Entry& entry : list.Entries())
        if (entry.value.Is(PropertyList::Type::String))
            (*out)[entry.key] = entry.value.GetText();
    return true;
}

} // namespace

bool CopyInfoDictionary(const char* path, InfoDictionary* out)
{
    if (out == nullptr)
        return false;
    out->clear();
    // Loaded once, so that a concurrent SetInfoSource cannot change the pointer between the null
    // test and the call.
    const InfoSource source = g_infoSource.load();
    const bool found = source != nullptr ? source(path, out) : ReadFromFiles(path, out);
    // A source may have added entries before it returned false; they are dropped here.
    if (!found)
        out->clear();
    return found;
}

InfoSource SetInfoSource(InfoSource source)
{
    return g_infoSource.exchange(source);
}

} // namespace Platform::Bundle
