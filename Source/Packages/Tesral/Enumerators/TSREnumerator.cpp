// The archive enumerators: the name list walked in its own order or, copied and sorted, in block
// order. Directories are derived from the names: each name's shallowest directory not returned
// yet comes before the name itself.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "Packages/Tesral/Archive/Listfile.h"
#include "Packages/Tesral/Enumerators/Enumerator.h"
#include "Packages/Tesral/LibraryFunctions.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "System/Debug/Assert.h"
#include "System/String/String.h"

namespace Kestrave::Tesral {

namespace {

std::string LowerCopy(const char* text, size_t length)
{
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    std::string lower(text, length);
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

} // namespace

TSREnumerator::TSREnumerator(HSArchive archive, const char* baseDirectory, int32_t flags)
    : Enumerator(archive, baseDirectory, flags)
{
    if (!m_baseDirectory.empty() && m_baseDirectory.back() != '\\')
        KESTRAVE_ASSERT_FAILED("*baseDir.rbegin() == '\\\\'", "");
    // The base counts as already returned, without its last '\\', which is where NextDirectory
    // stops climbing. An empty base is noted as the empty string, the prefix left when a name has
    // no more separators.
    NoteReturned(m_baseDirectory.c_str(), m_baseDirectory.empty() ? 0 : m_baseDirectory.size() - 1);
}

TSREnumerator::~TSREnumerator()
{
    // This runs before the base destructor, so the list is released while the archive reference is
    // still held.
    if (m_acquired && m_archive != nullptr)
        System_SFile::ReleaseListfile(m_archive);
}

bool TSREnumerator::AcquireNames()
{
    if (m_archive == nullptr)
        return false;
    // The list is taken once however often Reset is called, to match the single release in the
    // destructor; later calls only rewind.
    if (!m_acquired)
        m_complete = System_SFile::AcquireListfile(m_archive);
    m_acquired = true;
    m_position = 0;
    m_finished = false;
    return true;
}

bool TSREnumerator::Reset()
{
    // An incomplete list still enumerates: the end code tells the caller.
    return AcquireNames();
}

// The base must be set before it is noted in the emptied set. A block order enumerator walks its
// existing sorted copy again, since only Reset rebuilds it.
bool TSREnumerator::Restart(const char* directory)
{
    m_returned.clear();
    m_position = 0;
    m_finished = false;
    SetBaseDirectory(directory);
    NoteReturned(m_baseDirectory.c_str(), m_baseDirectory.empty() ? 0 : m_baseDirectory.size() - 1);
    return true;
}

size_t TSREnumerator::EntryCount() const
{
    return m_archive != nullptr ? m_archive->m_nameList.size() : 0;
}

System_SFile::NameListEntry TSREnumerator::EntryAt(size_t index) const
{
    return m_archive->m_nameList[index];
}

uint32_t TSREnumerator::LookupFlags() const
{
    return System_SFile::kLookupAnyArchiveState;
}

void TSREnumerator::NoteReturned(const char* directory, size_t length)
{
    m_returned.insert(LowerCopy(directory, length));
}

// Climbs from the deepest directory to the first one already returned and gives the one just below
// it. For "a\b\c.txt" with an empty base, the first call passes "a\b" and "a" and returns 1 (for
// "a"), the second returns 3 (for "a\b"), and the third finds "a\b" noted and returns 0.
size_t TSREnumerator::NextDirectory(const char* name, size_t length)
{
    size_t candidate = 0;
    size_t left = length;
    for (;;) {
        const char* separator = FindLastCharN(name, '\\', left, &left);
        const size_t prefix = separator != nullptr ? size_t(separator - name) : 0;
        if (m_returned.count(LowerCopy(name, prefix)) != 0) {
            if (candidate != 0)
                NoteReturned(name, candidate);
            return candidate;
        }
        if (separator == nullptr)
            return 0;
        candidate = prefix;
    }
}

int32_t TSREnumerator::Next(char* out, int32_t size)
{
    const char* base = m_baseDirectory.c_str();
    const size_t baseLength = m_baseDirectory.size();
    const bool recursive = Wants(SFILE_ENUM_RECURSIVE);
    // The count is read on every step: members created meanwhile are appended to the name list,
    // which may move it, so the place is an index and never a pointer into it.
    while (!m_finished && m_position < EntryCount()) {
        const System_SFile::NameListEntry entry = EntryAt(m_position);
        // Skipped entries contribute no directories either, because this test comes before
        // NextDirectory.
        if (entry.blockIndex == -1 || entry.name == nullptr || !HasPrefixNoCase(entry.name, base)) {
            ++m_position;
            continue;
        }
        const size_t length = strlen(entry.name);
        if (Wants(SFILE_ENUM_DIRECTORIES)) {
            const size_t directory = NextDirectory(entry.name, length);
            if (directory != 0) {
                // The room is checked here, with one byte for the terminator, so the result of
                // CopyRelative below needs no check.
                if (size <= 0 || directory - baseLength >= size_t(size)) {
                    m_finished = true;
                    return SFILE_ENUM_BUFFER_TOO_SMALL;
                }
                // A separator after the base means the directory is more than one level down. The
                // name lies deeper still, so the whole entry can be skipped: below "a\", the name
                // "a\b\c\d.txt" gives "b" and is then passed over at "b\c".
                if (!recursive && FindCharN(entry.name + baseLength, '\\', directory - baseLength,
                                            nullptr) != nullptr) {
                    ++m_position;
                    continue;
                }
                CopyRelative(entry.name, directory, out, size);
                // The position stays put, so the next call looks at the same entry again for a
                // deeper directory or the name itself.
                return SFILE_ENUM_DIRECTORY;
            }
        }
        const bool wantsFiles = Wants(SFILE_ENUM_FILES);
        // When only directories are wanted, the entry is done and the lookup is saved.
        if (!wantsFiles && !Wants(SFILE_ENUM_UNRESOLVED)) {
            ++m_position;
            continue;
        }
        if (!recursive && strchr(entry.name + baseLength, '\\') != nullptr) {
            ++m_position;
            continue;
        }
        static const uint8_t kAnyMD5[16] = {};
        const int32_t found =
            System_SFile::GetFileBlockEntry(m_archive->m_handle, entry.name, kAnyMD5, LookupFlags(),
                                            nullptr, nullptr, nullptr, nullptr, -1);
        // A delete marker counts as unresolved, so such a name comes back only with
        // SFILE_ENUM_UNRESOLVED.
        const bool resolved =
            found != System_SFile::kNotFound && found != System_SFile::kFoundDeleteMarker;
        // A resolved name is a file only when files are asked for.
        if (resolved ? !wantsFiles : !Wants(SFILE_ENUM_UNRESOLVED)) {
            ++m_position;
            continue;
        }
        if (!CopyRelative(entry.name, length, out, size)) {
            // CopyRelative wrote nothing, so the caller gets the start of the name, as far as it
            // fits. A directory that does not fit leaves the buffer untouched.
            if (size > 0)
                Kestrave::String::Copy(out, entry.name + baseLength, size_t(size));
            m_finished = true;
            return SFILE_ENUM_BUFFER_TOO_SMALL;
        }
        ++m_position;
        return resolved ? SFILE_ENUM_FILE : SFILE_ENUM_UNRESOLVED_NAME;
    }
    // Calls after a too small buffer also end here, until Reset or Restart clears m_finished.
    return m_complete ? SFILE_ENUM_END : SFILE_ENUM_END_INCOMPLETE;
}

bool TSREnumeratorBlockOrder::Reset()
{
    // This comes first because it also refuses a null archive, whose mutex is used next.
    if (!AcquireNames())
        return false;
    // The copy is taken while the list cannot change under it.
    Kestrave::Lock::AutoLock lock(m_archive->m_mutex);
    m_blocks.clear();
    for (const System_SFile::NameListEntry& entry : m_archive->m_nameList)
        if (entry.blockIndex != -1)
            m_blocks.push_back(entry);
    // The stable sort keeps names with the same block index in their name list order.
    std::stable_sort(
        m_blocks.begin(), m_blocks.end(),
        [](const System_SFile::NameListEntry& a, const System_SFile::NameListEntry& b) {
            return a.blockIndex < b.blockIndex;
        });
    return true;
}

size_t TSREnumeratorBlockOrder::EntryCount() const
{
    // The count is that of the copy, so members added after Reset are not walked.
    return m_blocks.size();
}

System_SFile::NameListEntry TSREnumeratorBlockOrder::EntryAt(size_t index) const
{
    return m_blocks[index];
}

uint32_t TSREnumeratorBlockOrder::LookupFlags() const
{
    return 0;
}

} // namespace Kestrave::Tesral
