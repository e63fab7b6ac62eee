// File classifier of a collection run: keeps the found files still to be classified, drops the
// excluded ones and gives each of the others to the first file reader that claims it. Its lists
// hold numbers of a FileTable, which stores each path once together with what the walk read
// about the file; the bundle shares that table with its readers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "FileTable.h"
#include "MessageReporter.h"
#include "PatternMatch.h"

namespace Vellicor {

class FileReaderBase;

class FileClassifier
{
public:
    // Returns the reader that claims the path (its Match records it), or null.
    using FindReaderFunction = std::function<FileReaderBase*(const std::string& path)>;

    FileClassifier(MessageReporter& reporter, FindReaderFunction findReader,
                   const std::vector<std::string>& exclusions);

    bool QueueFile(const std::string& path);
    // As QueueFile; a path not yet pending or classified takes the facts along.
    bool QueueFile(const std::string& path, const FileFacts& facts);
    bool HasWork() const;
    // Classifies every pending file; false (the file stays pending) when a reader fails on one.
    bool ProcessQueue();
    bool IsExcluded(const std::string& path) const;
    bool Dispatch(const std::string& path);

    std::vector<std::string> Pending() const { return Paths(m_pending); }
    std::vector<std::string> Done() const { return Paths(m_done); }
    // The table of every path queued so far, with the facts each brought along.
    const std::shared_ptr<FileTable>& Table() const { return m_table; }

private:
    enum State : uint8_t
    {
        k_notListed,
        k_pending,
        k_done,
    };

    std::vector<std::string> Paths(const std::vector<FileTable::Id>& ids) const;

    MessageReporter* m_reporter;
    FindReaderFunction m_findReader;
    std::shared_ptr<FileTable> m_table;
    std::vector<State> m_state; // by number
    std::vector<FileTable::Id> m_pending;
    std::vector<FileTable::Id> m_done;
    std::vector<std::string> m_exclusions;
    // m_exclusions compiled once, in the same order.
    std::vector<PathPattern> m_compiledExclusions;
};

} // namespace Vellicor
