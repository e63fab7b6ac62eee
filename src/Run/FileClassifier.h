// File classifier of a collection run: keeps the found files still to be classified, drops the
// excluded ones and gives each of the others to the first file reader that claims it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "MessageReporter.h"
#include "PathList.h"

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
    bool HasWork() const;
    // Classifies every pending file; false (the file stays pending) when a reader fails on one.
    bool ProcessQueue();
    bool IsExcluded(const std::string& path) const;
    bool Dispatch(const std::string& path);

    const std::vector<std::string>& Pending() const { return m_pending.Items(); }
    const std::vector<std::string>& Done() const { return m_done.Items(); }

private:
    MessageReporter* m_reporter;
    FindReaderFunction m_findReader;
    PathList m_pending;
    PathList m_done;
    std::vector<std::string> m_exclusions;
    // m_exclusions compiled once, in the same order.
    std::vector<boost::regex> m_compiledExclusions;
};

} // namespace Vellicor
