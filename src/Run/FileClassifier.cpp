// File classifier: queueing, exclusion and dispatch to the claiming reader.
#include "FileClassifier.h"

#include "PatternMatch.h"
#include "Readers/FileReaderBase.h"

namespace Vellicor {

FileClassifier::FileClassifier(MessageReporter& reporter, FindReaderFunction findReader,
                               const std::vector<std::string>& exclusions)
    : m_reporter(&reporter), m_findReader(std::move(findReader)), m_exclusions(exclusions)
{
    m_compiledExclusions.reserve(m_exclusions.size());
    for (const std::string& pattern : m_exclusions)
        m_compiledExclusions.push_back(CompilePattern(pattern.c_str()));
}

bool FileClassifier::QueueFile(const std::string& path)
{
    if (path.empty())
        return false;
    if (m_done.Contains(path) || m_pending.Contains(path))
        return true;
    m_pending.Append(path);
    return true;
}

bool FileClassifier::HasWork() const
{
    return !m_pending.Empty();
}

bool FileClassifier::ProcessQueue()
{
    while (!m_pending.Empty()) {
        std::string path = m_pending.TakeLast();
        if (IsExcluded(path))
            continue;
        if (!Dispatch(path)) {
            m_pending.Append(path);
            return false;
        }
        m_done.Append(path);
    }
    return true;
}

bool FileClassifier::IsExcluded(const std::string& path) const
{
    for (const boost::regex& pattern : m_compiledExclusions)
        if (MatchWhole(pattern, path, m_reporter))
            return true;
    return false;
}

bool FileClassifier::Dispatch(const std::string& path)
{
    if (!m_findReader)
        return true;
    FileReaderBase* reader = m_findReader(path);
    if (reader == nullptr)
        return true;
    return reader->ProcessFile(path);
}

} // namespace Vellicor
