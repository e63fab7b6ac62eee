// The listfile text, its lines and iterator, and the name list of an archive.
#include "Packages/Tesral/Archive/Listfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/Archive/ListfileTables.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/Format/NameHash.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "System/Debug/Assert.h"
#include "System/String/String.h"

namespace System_SFile {

namespace {

// Bytes asked for by one read of the listfile: memory grows with the bytes that arrive, not with
// the size the member claims.
constexpr uint32_t kListfileReadPiece = 1 << 20;

// The iterator hands out the names that the lines lack in this order. "(patch_metadata)" is not
// among them: it is recognised by IsPatchMetadataName and never supplied when absent.
const char* const kReservedNames[] = {"(signature)", "(listfile)", "(attributes)"};

// The characters are left uninitialised and used stays 0; the caller writes the text with its
// terminator and advances used.
ListfileState::TextBlock MakeBlock(size_t capacity)
{
    ListfileState::TextBlock block;
    block.data.reset(new char[capacity]);
    block.capacity = capacity;
    return block;
}

} // namespace

// For "a\r\nb\nc" the lines are "a" and "b": the CR and LF at 1 and 2 form one break, the LF at 4
// another, and "c" has no break after it. The pointers lead into text, which must outlive them.
void SplitListfileLines(char* text, size_t length, std::vector<const char*>* lines)
{
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        text[i] = '\0';
        size_t next = i + 1;
        if (i + 1 < length && text[i + 1] == '\n') {
            text[i + 1] = '\0';
            next = i + 2;
        }
        lines->push_back(text + start);
        start = next;
        // The loop's own increment then lands on next. Without this the LF of a CR LF pair would
        // be taken as a second break and add an empty line.
        i = next - 1;
    }
}

// Clearing the blocks frees the old text, so earlier line pointers, and name list entries made
// from them, become invalid. The text passed in must not lie in the state's own blocks.
void SetListfileText(ListfileState* state, const char* text, size_t length)
{
    state->blocks.clear();
    state->lines.clear();
    ListfileState::TextBlock block = MakeBlock(length + 1);
    // An empty text may come with a null pointer, which memcpy must not be given even for 0 bytes.
    if (length > 0)
        memcpy(block.data.get(), text, length);
    block.data[length] = '\0';
    block.used = length + 1;
    SplitListfileLines(block.data.get(), length, &state->lines);
    // The move hands over the heap buffer without relocating its characters, so the line pointers
    // taken just before stay valid. The block is exactly full, so the next added name opens a new
    // one.
    state->blocks.push_back(std::move(block));
}

// Only the last block is tried for room, and one byte beyond the name's terminator must be free: a
// name of 5 characters needs 7 bytes. A name too long for the usual block size gets a block of its
// own size. Existing blocks are never enlarged, as that would move names already handed out.
const char* AddListfileName(ListfileState* state, const char* name)
{
    const size_t bytes = strlen(name) + 1;
    if (state->blocks.empty() ||
        state->blocks.back().capacity - state->blocks.back().used < bytes + 1)
        state->blocks.push_back(MakeBlock(std::max(kListfileBlockBytes, bytes + 1)));
    ListfileState::TextBlock& block = state->blocks.back();
    char* copy = block.data.get() + block.used;
    memcpy(copy, name, bytes);
    block.used += bytes;
    state->lines.push_back(copy);
    return copy;
}

namespace {

// The bytes the archive may use: the header's size, or the storage's when larger (a header below
// version 3 holds 32 bits of size, and an archive may be larger).
uint64_t ListfileSpace(HSArchive handle)
{
    const uint64_t declared = SFileGetArchiveSize(handle);
    System_Tesral::ArchiveLock archive(handle);
    return archive.Get() ? std::max(declared, ArchiveSpace(archive.Get())) : declared;
}

} // namespace

// The text goes into the state only once all of it has been read, so a failed open, size check or
// read leaves the state as it was.
bool LoadListfile(ListfileState* state, HSArchive handle)
{
    if (!state->blocks.empty())
        KESTRAVE_ASSERT_FAILED("!data", "");
    if (!state->lines.empty())
        KESTRAVE_ASSERT_FAILED("files.empty()", "");
    HSFile file = nullptr;
    static const uint8_t kAnyMD5[16] = {};
    const int32_t found =
        SFileOpenFileEx(handle, "(listfile)", kAnyMD5, kLookupAnyArchiveState, &file, nullptr, -1);
    if (found == 0)
        return false;
    const int64_t size = SFileGetFileSize(file);
    std::vector<char> text;
    // A member that would inflate beyond what the archive's tables may take is no name list that
    // the archive's entries could use: it is not read.
    bool ok = size >= 0 && (found != kFoundInArchive ||
                            uint64_t(size) <= TableMemoryBudget(ListfileSpace(handle)));
    // A member of 2500000 bytes is read in pieces of 1048576, 1048576 and 402848. A short read
    // counts as a failure, so a truncated list is never split into names.
    while (ok && int64_t(text.size()) < size) {
        const size_t at = text.size();
        const uint32_t piece = uint32_t(std::min<int64_t>(size - int64_t(at), kListfileReadPiece));
        text.resize(at + piece);
        uint32_t got = 0;
        ok = SFileReadFile(file, text.data() + at, piece, &got) && got == piece;
    }
    SFileCloseFile(file);
    if (!ok)
        return false;
    SetListfileText(state, text.data(), text.size());
    return true;
}

// The comparison is exact in case. A name ending in a separator has an empty last component and
// does not match.
bool IsPatchMetadataName(const char* name)
{
    const char* last = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            last = p + 1;
    return strcmp(last, "(patch_metadata)") == 0;
}

// The lines are held by reference and must outlive the iterator. The reserved names are copied,
// because Next removes them as they turn up.
ListfileIterator::ListfileIterator(const std::vector<const char*>& lines)
    : m_lines(lines), m_reserved(std::begin(kReservedNames), std::end(kReservedNames))
{}

bool ListfileIterator::Next(const char** name, bool* special)
{
    if (m_line < m_lines.size()) {
        const char* line = m_lines[m_line++];
        *name = line;
        *special = false;
        for (auto it = m_reserved.begin(); it != m_reserved.end(); ++it) {
            if (strcmp(*it, line) == 0) {
                m_reserved.erase(it);
                *special = true;
                // The erase has invalidated the loop's iterator, so the search must stop here.
                break;
            }
        }
        if (IsPatchMetadataName(line))
            *special = true;
        return true;
    }
    // What remains was not named by any line. Taking from the front and erasing gives each name
    // once, so an archive without lines still yields all three.
    if (m_reserved.empty())
        return false;
    *name = m_reserved.front();
    *special = true;
    m_reserved.erase(m_reserved.begin());
    return true;
}

// Null names are settled before the text comparison, which therefore always gets two strings. With
// at least one null, differing pointers mean that exactly one is null, and that entry goes first.
bool ListfileEntryLess(const NameListEntry& a, const NameListEntry& b)
{
    if (a.name == nullptr || b.name == nullptr) {
        if (a.name != b.name)
            return a.name == nullptr;
        return a.blockIndex < b.blockIndex;
    }
    const int order = Kestrave::String::CompareNoCase(a.name, b.name);
    if (order != 0)
        return order < 0;
    return a.blockIndex < b.blockIndex;
}

namespace {

// The hash pair of one live table entry; hashIndex leads back to its slot, and matched records
// that some name has accounted for it.
struct KeyedEntry
{
    uint64_t key;
    uint32_t hashIndex;
    bool matched;
};

// The run of entries with the key (empty when absent).
std::pair<std::vector<KeyedEntry>::iterator, std::vector<KeyedEntry>::iterator>
FindKey(std::vector<KeyedEntry>& entries, uint64_t key)
{
    // The binary search needs entries sorted by key. Only the key of the probe is compared, so its
    // other two values do not matter.
    return std::equal_range(entries.begin(), entries.end(), KeyedEntry{key, 0, false},
                            [](const KeyedEntry& a, const KeyedEntry& b) { return a.key < b.key; });
}

} // namespace

// Entries are appended to out, so a caller wanting a fresh list clears it first. Names are kept as
// pointers and not copied. An incomplete listfile still leaves a full, sorted list behind; only
// the result tells the difference.
bool BuildNameList(const std::vector<HashEntry>& hashTable, const std::vector<const char*>& lines,
                   const char* archiveName, std::vector<NameListEntry>* out)
{
    std::vector<KeyedEntry> entries;
    for (uint32_t i = 0; i < hashTable.size(); ++i) {
        const HashEntry& entry = hashTable[i];
        // Block indices 0xFFFFFFFE and 0xFFFFFFFF are not live entries, so they never call for a
        // name. The key puts hash A in the low half and must agree with HashFileNamePair.
        if (entry.blockIndex <= 0xFFFFFFFDu)
            entries.push_back(
                {uint64_t(entry.nameHashA) | (uint64_t(entry.nameHashB) << 32), i, false});
    }
    // Entries of one key keep their table order, so the first of a run is the first in the table.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const KeyedEntry& a, const KeyedEntry& b) { return a.key < b.key; });
    // The whole run is marked, since entries of one name under several locales share a key and a
    // single line accounts for all of them.
    auto match = [&](const char* name) {
        auto run = FindKey(entries, Kestrave::Tesral::HashFileNamePair(name));
        for (auto it = run.first; it != run.second; ++it)
            it->matched = true;
        return run;
    };
    for (const char* special : kSpecialNames) {
        auto run = match(special);
        if (run.first != run.second)
            out->push_back({special, -1});
    }
    for (const char* line : lines) {
        auto run = match(line);
        if (run.first == run.second) {
            fprintf(stderr, "Listfile references unknown file \"%s\"!\n", line);
            continue;
        }
        // The run starts with the lowest table slot: if slots 3 and 9 share the key and hold
        // blocks 7 and 2, the line is paired with block 7.
        out->push_back({line, int64_t(hashTable[run.first->hashIndex].blockIndex)});
    }
    std::sort(out->begin(), out->end(), ListfileEntryLess);
    for (const KeyedEntry& entry : entries) {
        if (!entry.matched) {
            fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", archiveName);
            return false;
        }
    }
    return true;
}

// Unlike the classic list, this one keeps the order of the lines, and a name without an entry
// stays in it with index -1.
void BuildNameListHET(const HashEntryTable& het, const BlockEntryTable& bet,
                      const std::vector<const char*>& lines, std::vector<NameListEntry>* out)
{
    ListfileIterator items(lines);
    const char* name = nullptr;
    bool special = false;
    while (items.Next(&name, &special)) {
        if (!special)
            out->push_back({name, FindHashEntry(het, bet, name)});
    }
}

// The count rises whatever the result, so a false answer must be paired with ReleaseListfile too.
// Later users get the stored flag without a rebuild.
bool AcquireListfile(Archive* archive)
{
    Kestrave::Lock::AutoLock lock(archive->m_mutex);
    if (archive->m_listfileRefcount++ >= 1)
        return archive->m_listfileComplete;
    InitializeTables(archive);
    // The text outlives the name list, so a later first user builds from the same lines, including
    // names added since. If loading fails the lines are empty, and live entries beyond the special
    // names make the classic list incomplete.
    if (!archive->m_listfile) {
        archive->m_listfile = std::make_unique<ListfileState>();
        LoadListfile(archive->m_listfile.get(), archive->m_handle);
    }
    archive->m_nameList.clear();
    Archive* tables = archive;
    // The new tables are used only when there is no classic hash table. They are not checked for
    // unnamed entries, so the flag is simply set.
    if (tables->m_hashTable.empty() && tables->m_newHashTable && tables->m_newBlockTable) {
        BuildNameListHET(*tables->m_newHashTable, *tables->m_newBlockTable,
                         archive->m_listfile->lines, &archive->m_nameList);
        archive->m_listfileComplete = true;
    } else {
        archive->m_listfileComplete = BuildNameList(tables->m_hashTable, archive->m_listfile->lines,
                                                    archive->m_name, &archive->m_nameList);
    }
    return archive->m_listfileComplete;
}

void ReleaseListfile(Archive* archive)
{
    Kestrave::Lock::AutoLock lock(archive->m_mutex);
    // The value before the decrement decides: 2 leaves one user and returns, 1 empties the list,
    // and 0 or less is an unbalanced release, which is reported and set back to 0.
    const int32_t before = archive->m_listfileRefcount--;
    if (before > 1)
        return;
    if (before != 1) {
        KESTRAVE_ASSERT_FAILED("m_listfileRefcount == 0", "");
        archive->m_listfileRefcount = 0;
    }
    archive->m_nameList.clear();
    archive->m_listfileComplete = false;
}

namespace {

// The hash slot of the name: the lookup's own choice, else the first entry of the name under any
// locale and platform (a member added under another locale than the archive's current one).
int64_t FindEntryOfAnyLocale(Archive* archive, const char* name)
{
    const int64_t found = FindHashEntry(archive, name, true);
    const std::vector<HashEntry>& table = archive->m_hashTable;
    // An empty table must stop here, as the mask count - 1 below would be meaningless.
    if (found >= 0 || table.empty())
        return found;
    const uint64_t count = table.size();
    // The mask needs a table size that is a power of two. Probing wraps round: with 16 slots and
    // start 14 it visits 14, 15, 0, 1 and so on, at most once each.
    const uint64_t start = Kestrave::Tesral::HashString(name, 0) & (count - 1);
    const uint32_t a = Kestrave::Tesral::HashString(name, 1);
    const uint32_t b = Kestrave::Tesral::HashString(name, 2);
    for (uint64_t n = 0; n < count; ++n) {
        const HashEntry& entry = table[(start + n) & (count - 1)];
        // A free slot ends the probe chain. A deleted one does not, because entries placed behind
        // it must still be found.
        if (entry.blockIndex == kHashEntryFree)
            break;
        if (entry.nameHashA == a && entry.nameHashB == b && entry.blockIndex != kHashEntryDeleted)
            return int64_t((start + n) & (count - 1));
    }
    return -1;
}

} // namespace

// Names are inserted one by one and the first failure stops the work, leaving earlier ones in the
// table, so a caller must discard the HET on false. The classic hash table must still be in place,
// as block indices come from it.
bool InsertListfileNames(Archive* archive, HashEntryTable* het, BlockEntryTable* bet,
                         const char* text, size_t length)
{
    ListfileState own;
    if (text != nullptr) {
        SetListfileText(&own, text, length);
    } else if (!LoadListfile(&own, archive->m_handle)) {
        static const uint8_t kAnyMD5[16] = {};
        // LoadListfile gives false both for a missing and for an unreadable member; only the
        // missing one is a success here.
        return SFileHasFile(archive->m_handle, "(listfile)", kAnyMD5, kLookupAnyArchiveState,
                            nullptr, nullptr, -1) == 0;
    }
    ListfileIterator items(own.lines);
    const char* name = nullptr;
    bool special = false;
    while (items.Next(&name, &special)) {
        const int64_t slot = FindEntryOfAnyLocale(archive, name);
        if (slot < 0) {
            // The iterator offers reserved names that the archive may not have, so their absence
            // is no error.
            if (special)
                continue;
            return false;
        }
        // A name listed twice (one per locale) is in the table once: the HET keeps one block
        // per name, and a second insertion of it would fail the whole build.
        const uint64_t hash = Kestrave::Tesral::HashFileNameHET(name);
        if (FindHashEntry(*het, *bet, hash) >= 0)
            continue;
        const uint32_t block = archive->m_hashTable[size_t(slot)].blockIndex;
        if (!InsertHashEntry(het, bet, hash, block))
            return false;
    }
    return true;
}

} // namespace System_SFile

namespace System_SFile {

bool BuildNameTablesFromListfile(Archive* archive, HashEntryTable* het, BlockEntryTable* bet)
{
    // Without a listfile a table built from names would hold none and hide every file that the
    // classic tables find: they stay.
    static const uint8_t kAnyMD5[16] = {};
    if (SFileHasFile(archive->m_handle, "(listfile)", kAnyMD5, kLookupAnyArchiveState, nullptr,
                     nullptr, -1) != 1)
        return false;
    // The table must exist before names can go in, and the null text selects the archive's own
    // listfile.
    return BuildHashEntryTable(bet->m_numEntries, het, bet) &&
           InsertListfileNames(archive, het, bet, nullptr, 0);
}

} // namespace System_SFile
