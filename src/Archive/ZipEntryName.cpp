// Entry names of the output archive: the check that keeps every entry inside the extraction
// folder, and the ".part" name of a file stored in part.
#include <cstring>

#include "System/String/Path.h"
#include "ZipArchive.h"

namespace Vellicor {

bool MakeSafeEntryName(const char* entryName, std::string* out)
{
    if (entryName == nullptr || entryName[0] == '\0' || out == nullptr)
        return false;
    char buffer[1024];
    Kestrave::Path::ToForwardSlashes(entryName, buffer, sizeof buffer);
    if (buffer[0] == '\0' || buffer[0] == '/')
        return false;
    const char* component = buffer;
    for (;;) {
        const char* end = std::strchr(component, '/');
        const size_t length = end ? static_cast<size_t>(end - component) : std::strlen(component);
        if (length == 0 || (length == 1 && component[0] == '.') ||
            (length == 2 && component[0] == '.' && component[1] == '.'))
            return false;
        if (end == nullptr)
            break;
        component = end + 1;
    }
    out->assign(buffer);
    return true;
}

std::string MakePartName(const std::string& entryName)
{
    const char* name = entryName.c_str();
    const char* extension = Kestrave::Path::FindExtension(name);
    std::string part(name, static_cast<size_t>(extension - name));
    part += ".part";
    part += extension;
    return part;
}

std::string StoredEntryName(const std::string& safeName, int64_t count, int64_t size)
{
    return count != size ? MakePartName(safeName) : safeName;
}

} // namespace Vellicor
