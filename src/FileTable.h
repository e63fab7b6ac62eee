// The files a collection run has found: each path stored once, packed into large blocks, with
// the facts that the walk read for it (size and modification time), under a number that the
// classifier's lists and the readers' file lists share. A run of 100,000 files keeps each path
// once instead of once per list, and the archive step orders and stores the files from these
// facts without asking the file system again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "System/Time/Time.h"

namespace Kestrave::File {
struct FileInfo;
}

namespace Vellicor {

// What the walk read about a file; `size` -1 when nothing was read.
struct FileFacts
{
    int64_t size = -1;
    Kestrave::Time::Timestamp modificationTime = 0;

    bool Known() const { return size >= 0; }
};

// The size and modification time of a file's information.
FileFacts FactsOf(const Kestrave::File::FileInfo& info);

class FileTable
{
public:
    using Id = uint32_t;
    static constexpr Id k_none = UINT32_MAX;

    // The number of the path, added (with unknown facts) when it is new. Paths compare byte for
    // byte.
    Id Add(std::string_view path);
    // The number of the path, or k_none.
    Id Find(std::string_view path) const;
    // The path, NUL-terminated behind the view, valid as long as the table.
    std::string_view Path(Id id) const;
    const FileFacts& Facts(Id id) const { return m_facts[id]; }
    void SetFacts(Id id, const FileFacts& facts) { m_facts[id] = facts; }
    size_t Size() const { return m_paths.size(); }

private:
    static size_t Hash(std::string_view path);
    // The slot of the path in m_index: its number, or the empty slot where it would go.
    size_t Slot(std::string_view path) const;
    void Grow();

    // Each path as a 16-bit length, the characters and a NUL, in blocks that never move.
    std::vector<std::unique_ptr<char[]>> m_blocks;
    size_t m_blockUsed = 0;
    size_t m_blockSize = 0;
    std::vector<const char*> m_paths; // the record of each number
    std::vector<FileFacts> m_facts;
    // Open addressing over the numbers (k_none: empty), at most half full.
    std::vector<Id> m_index;
};

} // namespace Vellicor
