// The process-list filter: line selection and the rewrite of processes.log.
#include "ProcessLogFilter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "LogBundle.h"

namespace Vellicor {
namespace {

unsigned char FoldCase(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool ContainsNoCase(const std::string& text, const std::string& part)
{
    auto equal = [](char a, char b) {
        return FoldCase(static_cast<unsigned char>(a)) == FoldCase(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), part.begin(), part.end(), equal) != text.end();
}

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
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        for (const std::string& root : roots) {
            if (!root.empty() && ContainsNoCase(line, root)) {
                result += line;
                result += '\n';
                break;
            }
        }
    }
    return result.empty() ? "No known processes found." : result;
}

void LogBundle::FilterProcessLog()
{
    std::vector<std::string> roots;
    for (const std::unique_ptr<FileReaderBase>& reader : m_readers)
        roots.insert(roots.end(), reader->Roots().begin(), reader->Roots().end());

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
    const int fd = open(m_processesLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0 && WriteWhole(fd, result);
    if (fd >= 0 && close(fd) != 0)
        written = false;
    if (!written)
        m_reporter->Send(Warning, "Failed to write processes.log file");
}

} // namespace Vellicor
