// The process-list filter: line selection and the rewrite of processes.log.
#include "ProcessLogFilter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "LogBundle.h"

namespace Vellicor {
namespace {

// Only ASCII letters change, whatever the locale; bytes of a multi-byte character pass through as
// they are, so folding never changes a text's length.
unsigned char FoldCase(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

std::string Folded(const char* text, size_t length)
{
    std::string folded(text, length);
    for (char& c : folded)
        c = static_cast<char>(FoldCase(static_cast<unsigned char>(c)));
    return folded;
}

// The roots without regard to case, looked up from each position of a line: by their first
// character, the lengths roots starting with it have, and the roots of each length. A line then
// costs a few hash look-ups per character instead of a search for every root.
class RootLookup
{
public:
    // The strings are all stored before a view of any is taken: growth of m_folded moves them, and
    // a short string's characters move with it, which would leave earlier views dangling.
    explicit RootLookup(const std::vector<std::string>& roots)
    {
        for (const std::string& root : roots) {
            if (!root.empty())
                m_folded.push_back(Folded(root.data(), root.size()));
        }
        // The views point into m_folded, which no longer changes.
        for (const std::string& folded : m_folded) {
            std::vector<size_t>& lengths = m_lengths[static_cast<unsigned char>(folded[0])];
            // Each length is listed once per first character: "/opt/a" and "/srv/b" share the
            // entry 6 under '/', so a position costs one look-up for both.
            if (std::find(lengths.begin(), lengths.end(), folded.size()) == lengths.end())
                lengths.push_back(folded.size());
            m_roots.insert(folded);
        }
    }

    bool AnyIn(const char* line, size_t length) const
    {
        if (m_roots.empty())
            return false;
        const std::string folded = Folded(line, length);
        for (size_t i = 0; i < folded.size(); ++i) {
            for (size_t rootLength : m_lengths[static_cast<unsigned char>(folded[i])]) {
                // The length test comes first, as substr would cut a longer root at the line's
                // end. In "x /OPT/A" with the root "/opt/a", position 2 leaves 8 - 2 = 6
                // characters, just enough, and the folded piece is found.
                if (rootLength <= folded.size() - i &&
                    m_roots.count(std::string_view(folded).substr(i, rootLength)) != 0)
                    return true;
            }
        }
        return false;
    }

private:
    std::vector<std::string> m_folded;
    std::vector<size_t> m_lengths[256];
    std::unordered_set<std::string_view> m_roots;
};

// A write may take only part of the text, so the loop goes on from what was taken. A result of 0
// counts as failure, which keeps the loop from spinning; an empty text succeeds without a write.
bool WriteWhole(int fd, const std::string& text)
{
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string FilterProcessLines(const std::string& text, const std::vector<std::string>& roots)
{
    const RootLookup lookup(roots);
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const char* line = text.data() + start;
        const size_t length = end - start;
        // For a last line without '\n' this lands one past the text's size, which ends the loop.
        start = end + 1;
        if (length != 0 && lookup.AnyIn(line, length)) {
            result.append(line, length);
            result += '\n';
        }
    }
    return result.empty() ? "No known processes found." : result;
}

void LogBundle::FilterProcessLog()
{
    std::vector<std::string> roots;
    for (const std::unique_ptr<FileReaderBase>& reader : m_readers)
        roots.insert(roots.end(), reader->Roots().begin(), reader->Roots().end());

    // The log is read whole and its stream closed before the same file is opened for writing,
    // since O_TRUNC empties it. When it cannot be opened for reading, it is left untouched.
    std::string text;
    {
        std::ifstream input(m_processesLog, std::ios::binary);
        if (!input) {
            m_reporter->Send(Warning, "Failed to open processes.log file");
            return;
        }
        std::ostringstream contents;
        contents << input.rdbuf();
        text = contents.str();
    }

    const std::string result = FilterProcessLines(text, roots);
    // The mode 0600 counts only when the file is created here; an existing log keeps its
    // permissions.
    const int fd = open(m_processesLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0 && WriteWhole(fd, result);
    // The descriptor is closed even after a failed write, and an error that only close reports
    // also counts as a failure.
    if (fd >= 0 && close(fd) != 0)
        written = false;
    if (!written)
        m_reporter->Send(Warning, "Failed to write processes.log file");
}

} // namespace Vellicor
