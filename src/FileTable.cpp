// FileTable: the packed path records and the hash index over them.
#include "FileTable.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "System/File/File.h"

namespace Vellicor {
namespace {

constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kLengthBytes = sizeof(uint16_t);

std::string_view RecordPath(const char* record)
{
    uint16_t length;
    std::memcpy(&length, record, kLengthBytes);
    return std::string_view(record + kLengthBytes, length);
}

} // namespace

FileFacts FactsOf(const Kestrave::File::FileInfo& info)
{
    return {info.size, info.modificationTime};
}

size_t FileTable::Hash(std::string_view path)
{
    return std::hash<std::string_view>()(path);
}

size_t FileTable::Slot(std::string_view path) const
{
    const size_t mask = m_index.size() - 1;
    for (size_t slot = Hash(path) & mask;; slot = (slot + 1) & mask) {
        const Id id = m_index[slot];
        if (id == k_none || RecordPath(m_paths[id]) == path)
            return slot;
    }
}

FileTable::Id FileTable::Find(std::string_view path) const
{
    if (m_index.empty())
        return k_none;
    return m_index[Slot(path)];
}

std::string_view FileTable::Path(Id id) const
{
    return RecordPath(m_paths[id]);
}

void FileTable::Grow()
{
    std::vector<Id> index(m_index.empty() ? 64 : m_index.size() * 2, k_none);
    const size_t mask = index.size() - 1;
    for (Id id = 0; id < m_paths.size(); ++id) {
        size_t slot = Hash(Path(id)) & mask;
        while (index[slot] != k_none)
            slot = (slot + 1) & mask;
        index[slot] = id;
    }
    m_index.swap(index);
}

FileTable::Id FileTable::Add(std::string_view path)
{
    // Paths of a run fit its 1024-byte buffers; longer ones are cut at the record's limit.
    if (path.size() > UINT16_MAX)
        path = path.substr(0, UINT16_MAX);
    if ((m_paths.size() + 1) * 2 > m_index.size())
        Grow();
    const size_t slot = Slot(path);
    if (m_index[slot] != k_none)
        return m_index[slot];

    const size_t recordSize = kLengthBytes + path.size() + 1;
    if (m_blockUsed + recordSize > m_blockSize) {
        m_blockSize = std::max(kBlockSize, recordSize);
        m_blocks.push_back(std::make_unique<char[]>(m_blockSize));
        m_blockUsed = 0;
    }
    char* record = m_blocks.back().get() + m_blockUsed;
    m_blockUsed += recordSize;
    const uint16_t length = static_cast<uint16_t>(path.size());
    std::memcpy(record, &length, kLengthBytes);
    std::memcpy(record + kLengthBytes, path.data(), path.size());
    record[kLengthBytes + path.size()] = '\0';

    const Id id = static_cast<Id>(m_paths.size());
    m_paths.push_back(record);
    m_facts.emplace_back();
    m_index[slot] = id;
    return id;
}

} // namespace Vellicor
