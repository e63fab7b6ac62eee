// File API, composite folder functions: parent folders of a path, emptiness, recursive deletion
// and the two-phase listing that hands over files before folders.
#include <cstring>
#include <string>
#include <vector>

#include "System/File/File.h"
#include "System/File/FileErrors.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::File {

namespace {
// Builds compound folder work out of listings and single-path requests. Listing callbacks get
// their state through entry->param, and their return value says whether the listing goes on.
// Deletion recurses through DeleteEntry with one shared DeleteState, which gathers failures
// without stopping. Enumeration holds folder names back in an EnumerateState until the listing has
// ended.
constexpr size_t kPathMax = 1024;
} // namespace

bool CreateParentDirectories(const char* path)
{
    if (!path) {
        System_File::SetCode(kErrorInvalid);
        return false;
    }
    // For "a/b/c.txt" the last separator is at index 3, so length becomes 4 and directory "a/b/":
    // the separator is kept. A length of 1023 is the longest accepted, as the terminator takes the
    // last byte.
    const char* last = Kestrave::Path::FindLastSeparator(path, std::strlen(path));
    if (!last)
        return true; // no folder part
    size_t length = static_cast<size_t>(last - path) + 1;
    // A folder part that does not fit is refused rather than cut.
    if (length >= kPathMax)
        return Kestrave::Path::FailTooLong("CreateParentDirectories", path, length, kPathMax - 1);
    char directory[kPathMax];
    std::memcpy(directory, path, length);
    directory[length] = '\0';

    // The lookups run below the streaming layer when the stack has one with a layer under it,
    // otherwise on the whole stack.
    StackedFileRef local;
    GetLocalFileStack(&local);
    if (GetFileTypeOnStack(&local, directory) == kTypeDirectory)
        return true;
    if (CreateDirectory(directory, true, false))
        return true;
    // Another thread may have made it meanwhile.
    return GetFileTypeOnStack(&local, directory) != kTypeNone;
}

namespace {

bool StopAtFirstEntry(DirEntry*)
{
    return false;
}

} // namespace

// The listing succeeds only if StopAtFirstEntry never ran to refuse an entry. A listing that fails
// for another reason also answers false, so false alone does not prove that the folder has
// entries.
bool IsDirectoryEmpty(StackedFileRef* stack, const char* path)
{
    return ProcessDirFast(stack, path, nullptr, &StopAtFirstEntry, true);
}

bool IsDirectoryEmpty(const char* path)
{
    return IsDirectoryEmpty(nullptr, path);
}

namespace {

struct DeleteState
{
    // Starts true and is only ever cleared, so one failure at any depth reaches the outermost
    // call.
    bool ok;
    bool clearReadOnly;
};

// Returns true even after a failure, so that the siblings of a stubborn entry are still deleted.
bool DeleteEntry(DirEntry* entry)
{
    DeleteState* state = static_cast<DeleteState*>(entry->param);
    char path[kPathMax];
    // Nothing is put between directory and name, so directory must already end in a separator.
    // Folder "b" in "/a/" gives "/a/b/", ready to serve as the directory of the nested listing.
    const char* format = entry->isDirectory ? "%s%s/" : "%s%s";
    int length = Kestrave::String::Format(path, format, entry->directory, entry->name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
        // Its path does not fit: leave the entry alone rather than act on a cut name.
        size_t directoryLength = std::strlen(entry->directory);
        Kestrave::Path::FailTooLong("DeleteDirectoryContents", entry->directory,
                                    directoryLength + std::strlen(entry->name), sizeof(path) - 1);
        state->ok = false;
        return true;
    }
    if (entry->isDirectory) {
        // The contents go first, since RemoveDirectory asks for a non-recursive removal. Links are
        // not to be followed: a followed one would carry the deletion outside the tree.
        ProcessDirFast(path, state, &DeleteEntry, true);
        if (!RemoveDirectory(path))
            state->ok = false;
    } else {
        if (state->clearReadOnly)
            SetAttributes(path, kAttributeNormal);
        if (!Delete(path))
            state->ok = false;
    }
    return true;
}

} // namespace

bool DeleteDirectoryContents(const char* path, bool clearReadOnly)
{
    if (GetFileType(path) != kTypeDirectory)
        return false;
    size_t length = std::strlen(path);
    // Leaves room for an added separator and the terminator, so the longest path taken is 1022
    // characters.
    if (length + 2 > kPathMax)
        return Kestrave::Path::FailTooLong("DeleteDirectoryContents", path, length + 1,
                                           kPathMax - 1);
    char folder[kPathMax];
    std::memcpy(folder, path, length + 1);
    Kestrave::Path::ForceTrailingSeparator(folder, sizeof(folder), 0);

    DeleteState state{true, clearReadOnly};
    bool listed = ProcessDirFast(folder, &state, &DeleteEntry, true);
    return state.ok && listed;
}

bool DeleteDirectoryTree(const char* path, bool clearReadOnly)
{
    bool contents = DeleteDirectoryContents(path, clearReadOnly);
    // RemoveDirectory stands first in the condition so that it runs even when some contents could
    // not be deleted.
    return RemoveDirectory(path) && contents;
}

namespace {

struct EnumerateState
{
    const char* path;
    void* param;
    DirCallback callback;
    std::vector<std::string> folders;
};

bool EnumerateEntry(DirEntry* entry)
{
    EnumerateState* state = static_cast<EnumerateState*>(entry->param);
    if (entry->isDirectory) {
        // Copies the name, because the entry's record is only good during the callback.
        state->folders.emplace_back(entry->name);
        return true;
    }
    // The listing's record as it is (its type, descriptor and information stay valid during the
    // call), with the caller's path and parameter.
    DirEntry file = *entry;
    file.directory = state->path;
    file.param = state->param;
    return state->callback(&file);
}

} // namespace

// Files reach the callback during the listing, folders after it in the order they were listed: b/,
// x.txt, a/ arrive as x.txt, b, a. If the callback refuses a file or the listing fails, no folder
// is handed over.
bool EnumerateDirectory(StackedFileRef* stack, const char* path, void* param, DirCallback callback,
                        bool noFollowLinks)
{
    if (!callback) {
        System_File::SetCode(kErrorInvalid);
        return false;
    }
    EnumerateState state{path, param, callback, {}};
    if (!ProcessDirFast(stack, path, &state, &EnumerateEntry, noFollowLinks))
        return false;
    for (const std::string& name : state.folders) {
        // The name points into state.folders, so it is valid only until this function returns.
        DirEntry folder{path, name.c_str(), param, true};
        if (!callback(&folder))
            return false;
    }
    return true;
}

bool EnumerateDirectory(const char* path, void* param, DirCallback callback, bool noFollowLinks)
{
    return EnumerateDirectory(nullptr, path, param, callback, noFollowLinks);
}

} // namespace Kestrave::File
