// File reader base: the default slots, the report table and the shared senders.
#include "FileReaderBase.h"

#include <algorithm>
#include <cstdio>

#include "PatternMatch.h"
#include "XmlText.h"

namespace Vellicor {

FileReaderBase::FileReaderBase(MessageReporter& reporter, const char* label, const char* pattern,
                               int caseInsensitive)
    : m_label(label),
      m_pattern(pattern, caseInsensitive == 1 ? boost::regex::perl | boost::regex::icase
                                              : boost::regex::perl),
      m_reporter(&reporter)
{}

FileReaderBase::~FileReaderBase() = default;

bool FileReaderBase::Match(const std::string& path, boost::smatch& results)
{
    if (!MatchWhole(m_pattern, path, results, m_reporter))
        return false;
    m_files.push_back(path);
    return true;
}

bool FileReaderBase::ProcessFile(const std::string&)
{
    return true;
}

bool FileReaderBase::ReadHeader(Kestrave::Time::Timestamp*, const std::string&)
{
    return false;
}

void FileReaderBase::ParseLine(Kestrave::Time::Timestamp* timestamp, std::string* line)
{
    ParseTimestamp(timestamp, line);
}

bool FileReaderBase::WriteHtml(unsigned* fileCounter)
{
    SendReport("<table>\n");
    WriteRow(*fileCounter, m_label ? m_label : "", true);
    for (const std::string& path : m_files) {
        WriteRow(*fileCounter, path, false);
        ++*fileCounter;
    }
    SendReport("</table>\n");
    return true;
}

bool FileReaderBase::IncludeInArchive()
{
    return true;
}

void FileReaderBase::WriteRow(unsigned number, const std::string& text, bool heading)
{
    SendReport("<tr>");
    // The text is escaped and never cut, so a cell stays well-formed whatever the path holds.
    std::string cell = "<td>";
    if (!heading)
        cell += "file#" + std::to_string(static_cast<int>(number)) + " ";
    AppendXmlText(cell, text.data(), text.size());
    cell += "</td>";
    SendReport(cell.c_str());
    SendReport("</tr>\n");
}

void FileReaderBase::SendReport(const char* text) const
{
    m_reporter->Send(Report, text);
}

void FileReaderBase::SendWarning(const char* text) const
{
    m_reporter->Send(Warning, text);
}

void FileReaderBase::SendInfo(const char* text) const
{
    m_reporter->Send(Info, text);
}

void FileReaderBase::ReportOutOfMemory(const char* tag) const
{
    Vellicor::ReportOutOfMemory(*m_reporter, tag);
}

void FileReaderBase::SortFiles()
{
    std::sort(m_files.begin(), m_files.end(), FilePathLess);
}

bool FileReaderBase::CopyFileAsHtml(const char* path, bool lineBreaks)
{
    FILE* file = path ? std::fopen(path, "r") : nullptr;
    if (file == nullptr)
        return true;
    std::string line;
    int c;
    bool more = true;
    while (more) {
        line.clear();
        while ((c = std::fgetc(file)) != EOF && c != '\n')
            line += static_cast<char>(c);
        more = c != EOF;
        if (!more && line.empty())
            break;
        HtmlEscape(line);
        SendReport(line.c_str());
        if (lineBreaks)
            SendReport("<br/>");
    }
    std::fclose(file);
    return true;
}

void FileReaderBase::HtmlEscape(std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    AppendMarkupEscaped(escaped, text.data(), text.size());
    text.swap(escaped);
}

} // namespace Vellicor
