// File classifier: queueing, exclusion and dispatch to the claiming reader.
#include "FileClassifier.h"

#include "PatternMatch.h"
#include "Readers/FileReaderBase.h"

namespace Vellicor {

// Keeps a last-in, first-out queue of files as numbers from a shared FileTable and hands each file
// that is not excluded to the reader claiming it. QueueFile adds a path once, and ProcessQueue
// moves it from pending to done. m_state mirrors the two lists by number, so a list and its state
// entry must change together. The exclusion patterns are compiled here once because they are tried
// on each path taken from the queue.
FileClassifier::FileClassifier(MessageReporter& reporter, FindReaderFunction findReader,
                               const std::vector<std::string>& exclusions)
    : m_reporter(&reporter), m_findReader(std::move(findReader)),
      m_table(std::make_shared<FileTable>()), m_exclusions(exclusions)
{
    m_compiledExclusions.reserve(m_exclusions.size());
    for (const std::string& pattern : m_exclusions)
        m_compiledExclusions.emplace_back(pattern.c_str(), true);
}

bool FileClassifier::QueueFile(const std::string& path)
{
    return QueueFile(path, FileFacts());
}

bool FileClassifier::QueueFile(const std::string& path, const FileFacts& facts)
{
    if (path.empty())
        return false;
    const FileTable::Id id = m_table->Add(path);
    // Numbers serve as indexes into m_state. With 3 entries and number 5 it grows to 6, and the
    // slots in between start as not listed.
    if (id >= m_state.size())
        m_state.resize(id + 1, k_notListed);
    // A path already pending or done counts as success, but its new facts are ignored: the first
    // ones stay.
    if (m_state[id] != k_notListed)
        return true;
    m_table->SetFacts(id, facts);
    m_pending.push_back(id);
    m_state[id] = k_pending;
    return true;
}

std::vector<std::string> FileClassifier::Paths(const std::vector<FileTable::Id>& ids) const
{
    std::vector<std::string> paths;
    paths.reserve(ids.size());
    for (FileTable::Id id : ids)
        paths.emplace_back(m_table->Path(id));
    return paths;
}

bool FileClassifier::HasWork() const
{
    return !m_pending.empty();
}

bool FileClassifier::ProcessQueue()
{
    while (!m_pending.empty()) {
        const FileTable::Id id = m_pending.back();
        m_pending.pop_back();
        // An excluded file keeps this state, so queueing it again later makes it pending once more
        // and tests it afresh.
        m_state[id] = k_notListed;
        const std::string path(m_table->Path(id));
        if (IsExcluded(path))
            continue;
        if (!Dispatch(path)) {
            // Put back at the end of the list, so the next call tries this same file first.
            m_pending.push_back(id);
            m_state[id] = k_pending;
            return false;
        }
        m_done.push_back(id);
        m_state[id] = k_done;
    }
    return true;
}

bool FileClassifier::IsExcluded(const std::string& path) const
{
    for (const PathPattern& pattern : m_compiledExclusions)
        if (pattern.MatchWhole(path, m_reporter))
            return true;
    return false;
}

bool FileClassifier::Dispatch(const std::string& path)
{
    // Having no finder, or no reader that claims the path, is not a failure: the file still ends
    // up in the done list.
    if (!m_findReader)
        return true;
    FileReaderBase* reader = m_findReader(path);
    if (reader == nullptr)
        return true;
    return reader->ProcessFile(path);
}

} // namespace Vellicor
