// The archive library's small library-wide functions.
#include "Packages/Tesral/LibraryFunctions.h"

#include <algorithm>
#include <cctype>

#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/Tesral/ThreadValues.h"
#include "System/Debug/Assert.h"
#include "System/File/File.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Tesral {

// An n shorter than the text hides everything behind it, and that is how a caller walks backwards:
// it passes *left back as the next n. In "a/b/c" with n = 5 the last '/' is at index 3, so *left
// is 3; searching again with n = 3 finds the one at index 1.
const char* FindLastCharN(const char* text, char c, size_t n, size_t* left)
{
    const char* found = nullptr;
    // The bound is tested before the character is read, so text needs no terminator within its
    // first n bytes.
    for (size_t i = 0; text != nullptr && i < n && text[i] != '\0'; ++i)
        if (text[i] == c)
            found = text + i;
    if (left != nullptr)
        *left = found != nullptr ? size_t(found - text) : 0;
    return found;
}

const char* FindCharN(const char* text, char c, size_t n, size_t* left)
{
    size_t length = 0;
    const char* found = nullptr;
    // The scan goes on after the match because *left needs the length of the whole range. "a/b/c"
    // with n = 5 finds index 1 and ends with length 5, so *left is 5 - 1 - 1 = 3, the "b/c" behind
    // it.
    for (; text != nullptr && length < n && text[length] != '\0'; ++length)
        if (found == nullptr && text[length] == c)
            found = text + length;
    if (left != nullptr)
        *left = found != nullptr ? length - size_t(found - text) - 1 : 0;
    return found;
}

bool HasPrefixNoCase(const char* text, const char* prefix)
{
    if (text == nullptr || prefix == nullptr)
        return false;
    // A text shorter than the prefix fails at its terminator, which differs from the prefix
    // character there, so neither pointer runs past its end. An empty prefix matches. The casts
    // keep negative char values out of tolower, where they are undefined.
    for (; *prefix != '\0'; ++text, ++prefix)
        if (std::tolower(static_cast<unsigned char>(*text)) !=
            std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    return true;
}

} // namespace Kestrave::Tesral

namespace {

// The handles of the live slots (claimed, referenced and not closed), in slot order.
template <typename Visit> void ForEachOpenArchive(Visit visit)
{
    // A visitor stops the walk by returning false. No reference is taken on the archives, so
    // visitors get plain handle values.
    for (const System_Tesral::ArchiveSlot& slot : System_Tesral::GetArchiveTable().m_table) {
        const HSArchive handle = slot.m_handle.load();
        if (handle != INVALID_ARCHIVE_HANDLE && slot.m_refCount.load() > 0 &&
            slot.m_closeWord.load() == 0 && !visit(handle))
            return;
    }
}

// The result points into path itself and lives only as long as it does. A path that ends in a
// separator gives the empty string.
const char* LastComponent(const char* path)
{
    if (path == nullptr)
        return "";
    const char* last = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            last = p + 1;
    return last;
}

} // namespace

bool SFileArchiveHasTables(HSArchive handle)
{
    if (handle == INVALID_ARCHIVE_HANDLE) {
        KESTRAVE_ASSERT_FAILED("archivehandle", "");
        return false;
    }
    System_Tesral::ArchiveLock archive(handle, false);
    if (!archive)
        return false;
    if (archive->m_isView)
        return true;
    return archive->m_header.hashTableCount >= 1 && archive->m_header.blockTableCount >= 1;
}

HSArchive SFileGetPreviousArchive(HSArchive handle)
{
    // Only the numeric value of the handle counts, so the walk can go on from an archive closed in
    // the meantime. A caller's loop must stop at the invalid handle: passing it back starts again
    // at the top.
    const HSArchive below = handle == INVALID_ARCHIVE_HANDLE ? ~HSArchive(0) : handle;
    HSArchive best = INVALID_ARCHIVE_HANDLE;
    ForEachOpenArchive([&](HSArchive open) {
        // Slots are not in handle order, so every open handle is compared and the largest one
        // under the bound kept.
        if (open < below && open > best)
            best = open;
        return true;
    });
    return best;
}

uint32_t SFileGetOpenArchives(HSArchive* handles, uint32_t capacity)
{
    if (handles == nullptr || capacity == 0)
        return System_Tesral::kArchiveSlots;
    uint32_t count = 0;
    ForEachOpenArchive([&](HSArchive open) {
        handles[count++] = open;
        // Stopping as soon as the array is full keeps the next store inside it; capacity is at
        // least 1 here.
        return count < capacity;
    });
    std::sort(handles, handles + count);
    // An exactly filled array is also reported as kArchiveSlots: with capacity 4, three open
    // archives return 3 but four return kArchiveSlots. The result is therefore not always the
    // number of handles written.
    return count == capacity ? System_Tesral::kArchiveSlots : count;
}

uint8_t SFileGetReadRetryFlag()
{
    return *System_Tesral::GetReadRetryFlag();
}

void SFileSetReadRetryFlag(uint8_t value)
{
    *System_Tesral::GetReadRetryFlag() = value;
}

bool SFileMakeBasePath(const char* path, char* out)
{
    char joined[System_SFile::kArchivePathChars];
    {
        // The lock covers both uses of basePath, in the join and in the error report. It ends with
        // this block, so the absolute path is made from the local copy without it.
        Kestrave::Lock::AutoLock lock(SFileGetGlobalsMutex());
        const char* basePath = System_TSRGlobals::GetGlobals()->basePath;
        if (!Kestrave::Path::Join(joined, sizeof(joined), basePath, LastComponent(path))) {
            out[0] = '\0';
            return Kestrave::Path::FailJoin("SFileMakeBasePath", basePath, LastComponent(path),
                                            sizeof(joined));
        }
    }
    // If no absolute path can be made, the joined path is handed out as it is and the call still
    // succeeds.
    if (!Kestrave::File::MakeAbsolutePath(joined, out, System_SFile::kArchivePathChars, false))
        Kestrave::String::Copy(out, joined, System_SFile::kArchivePathChars);
    return true;
}

const char* SFileGetFileNamePart(const char* path)
{
    return LastComponent(path);
}
