// The names of an archive's files: the "(listfile)" text split into lines, the names added
// later, the iterator over the lines and the reserved names, and the name list that pairs names
// with block indices, with its completeness flag (every live hash entry has a name).
//
// The text lives in blocks that never move, so the line pointers and the name list's pointers stay
// valid while the state lives. The name list is built and used under the archive's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/Format/HetBet.h"
#include "Packages/Tesral/Format/TsrFormat.h"

namespace System_SFile {

// Bytes of each text block made for names added later.
constexpr size_t kListfileBlockBytes = 260000;

// The special member names the name list knows.
constexpr const char* kSpecialNames[] = {"(listfile)", "(attributes)", "(signature)",
                                         "(patch_metadata)"};

struct ListfileState
{
    struct TextBlock
    {
        std::unique_ptr<char[]> data;
        size_t capacity = 0;
        size_t used = 0;
    };
    std::vector<TextBlock> blocks;
    std::vector<const char*> lines;
};

// Splits text of the given length in place: every CR or LF becomes NUL, a CR or LF followed by
// LF counting as one break; each broken line's start is appended. Text after the last break is not
// a line.
void SplitListfileLines(char* text, size_t length, std::vector<const char*>* lines);
// Replaces the text and lines by a copy of the given text.
void SetListfileText(ListfileState* state, const char* text, size_t length);
// Copies a name into the text blocks and appends it to the lines.
const char* AddListfileName(ListfileState* state, const char* name);
// Reads "(listfile)" of the archive (closed or disabled ones too) into an empty state. False when
// the member is not found or cannot be read; a member of 0 bytes gives no lines.
bool LoadListfile(ListfileState* state, HSArchive handle);

// The lines, then the reserved names "(signature)", "(listfile)" and "(attributes)" that the lines
// did not hold. Reserved names and names whose last component is "(patch_metadata)" are special.
class ListfileIterator
{
public:
    explicit ListfileIterator(const std::vector<const char*>& lines);
    // The next item; false at the end.
    bool Next(const char** name, bool* special);

private:
    const std::vector<const char*>& m_lines;
    size_t m_line = 0;
    std::vector<const char*> m_reserved;
};

// Whether the name's last component (after the last '/' or '\\') is "(patch_metadata)".
bool IsPatchMetadataName(const char* name);

// The name list of classic tables: the special names present, then each listfile line with a
// hash entry (lines without one are reported on standard error), sorted by ListfileEntryLess.
// True when every live hash entry got a name; otherwise the incomplete line names the archive.
bool BuildNameList(const std::vector<HashEntry>& hashTable, const std::vector<const char*>& lines,
                   const char* archiveName, std::vector<NameListEntry>* out);
// The name list of new tables: each non-special iterator item with its HET block index (or -1).
void BuildNameListHET(const HashEntryTable& het, const BlockEntryTable& bet,
                      const std::vector<const char*>& lines, std::vector<NameListEntry>* out);
// A null name first, then names without regard to case, ties by block index.
bool ListfileEntryLess(const NameListEntry& a, const NameListEntry& b);

// Raises the name-list count; the first user loads the listfile and builds the list. The
// archive's listfile-complete flag.
bool AcquireListfile(Archive* archive);
// Lowers the count; the last user empties the name list (the text stays).
void ReleaseListfile(Archive* archive);

// Puts the listfile names into a HET being built from classic tables: with text its copy, else
// the archive's own listfile (no "(listfile)" member: true with nothing inserted). A name listed
// again is skipped. A name whose hash entry exists and fails to insert, or a name without hash
// entry that is not special, fails the build.
bool InsertListfileNames(Archive* archive, HashEntryTable* het, BlockEntryTable* bet,
                         const char* text, size_t length);

} // namespace System_SFile
