// Entry names of the output archive: the check that keeps every entry inside the extraction
// folder, and the ".part" name of a file stored in part.
#include <algorithm>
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

namespace {

// The longest file name the file systems readers extract onto take (NAME_MAX): an entry whose last
// name is longer cannot be extracted at all.
constexpr size_t kLongestName = 255;

// Cuts `text` from `start` on by `excess` bytes at most, keeping whole UTF-8 characters; answers
// the bytes still in excess.
size_t CutEnd(std::string* text, size_t start, size_t excess)
{
    size_t keep = text->size() - std::min(excess, text->size() - start);
    while (keep > start && (static_cast<unsigned char>((*text)[keep]) & 0xC0) == 0x80)
        --keep;
    const size_t cut = text->size() - keep;
    text->resize(keep);
    return cut >= excess ? 0 : excess - cut;
}

} // namespace

std::string MakePartName(const std::string& entryName)
{
    const char* name = entryName.c_str();
    const char* extension = Kestrave::Path::FindExtension(name);
    std::string stem(name, static_cast<size_t>(extension - name));
    std::string tail(extension);
    // A file name near the longest there is would become too long with ".part": its stem gives
    // way at its end (then, for an extension that long, the extension's end), whole characters.
    const size_t slash = stem.rfind('/');
    const size_t stemStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t length = stem.size() - stemStart + std::strlen(".part") + tail.size();
    if (length > kLongestName) {
        const size_t left = CutEnd(&stem, stemStart, length - kLongestName);
        if (left > 0)
            CutEnd(&tail, 0, left);
    }
    return stem + ".part" + tail;
}

std::string StoredEntryName(const std::string& safeName, int64_t count, int64_t size)
{
    return count != size ? MakePartName(safeName) : safeName;
}

} // namespace Vellicor
