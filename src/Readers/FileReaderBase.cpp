// File reader base: the default slots, the report table and the shared senders.
#include "FileReaderBase.h"

#include <algorithm>
#include <cstdio>

#include "PatternMatch.h"
#include "Readers/RegularStream.h"
#include "System/String/String.h"
#include "XmlText.h"

namespace Vellicor {

// Holds the claimed paths as ids into a FileTable, which starts as the reader's own and can be
// exchanged for a shared one. Match appends to the list, SortFiles reorders it and WriteHtml walks
// it as it stands, so a sort must come before the table is written. The parsing steps are plain
// defaults for derived readers to override, and report text goes out through m_reporter.
FileReaderBase::FileReaderBase(MessageReporter& reporter, const char* label, const char* pattern,
                               int caseInsensitive)
    : m_label(label), m_pattern(pattern, caseInsensitive == 1),
      m_table(std::make_shared<FileTable>()), m_reporter(&reporter)
{}

FileReaderBase::~FileReaderBase() = default;

bool FileReaderBase::Match(const std::string& path, boost::smatch& results)
{
    if (!m_pattern.MatchWhole(path, results, m_reporter))
        return false;
    // There is no check for duplicates: a path matched twice is listed and numbered twice.
    m_files.push_back(m_table->Add(path));
    return true;
}

std::vector<std::string> FileReaderBase::Files() const
{
    std::vector<std::string> files;
    files.reserve(m_files.size());
    for (FileTable::Id id : m_files)
        files.emplace_back(m_table->Path(id));
    return files;
}

void FileReaderBase::UseFileTable(std::shared_ptr<FileTable> table)
{
    // With no table or the present one there is nothing to move.
    if (!table || table == m_table)
        return;
    for (FileTable::Id& id : m_files) {
        // The ids belong to the old table, so m_table may be replaced only after each path has
        // been looked up there. Facts already known in the new table win over the reader's own.
        const FileTable::Id moved = table->Add(m_table->Path(id));
        if (!table->Facts(moved).Known())
            table->SetFacts(moved, m_table->Facts(id));
        id = moved;
    }
    m_table = std::move(table);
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
    // A virtual call, so a reader that overrides only ParseTimestamp is still reached through
    // ParseLine.
    ParseTimestamp(timestamp, line);
}

bool FileReaderBase::WriteHtml(unsigned* fileCounter)
{
    SendReport("<table>\n");
    // The heading does not use up a number: a counter of 7 and three files give file#7 to file#9
    // and leave 10 for the next table.
    WriteRow(*fileCounter, m_label ? m_label : "", true);
    for (FileTable::Id id : m_files) {
        if (m_beforeRow)
            m_beforeRow();
        // Taken after the hook has run, and cleared after the row, so RowFacts is valid only while
        // WriteRow runs.
        m_rowFacts = &m_table->Facts(id);
        WriteRow(*fileCounter, std::string(m_table->Path(id)), false);
        m_rowFacts = nullptr;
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
    // The qualified name is needed, as the plain one would find this member instead of the free
    // function.
    Vellicor::ReportOutOfMemory(*m_reporter, tag);
}

void FileReaderBase::SortFiles()
{
    // Each path is brought into its compared form once (FilePathLess's forward slashes, cut to
    // 1023 bytes), not in every comparison. The forms compare exactly as FilePathLess compares
    // the paths, so the list comes out in the same order.
    struct Keyed
    {
        const char* form;
        FileTable::Id id;
    };
    std::vector<std::string> rewritten;
    // The exact count matters: the sort keys point into these strings, and growth of the vector
    // would move them and leave the pointers dangling.
    rewritten.reserve(std::count_if(m_files.begin(), m_files.end(), [&](FileTable::Id id) {
        return NeedsComparedForm(m_table->Path(id));
    }));
    std::vector<Keyed> keyed;
    keyed.reserve(m_files.size());
    for (FileTable::Id id : m_files) {
        const std::string_view path = m_table->Path(id);
        if (NeedsComparedForm(path)) {
            rewritten.push_back(ComparedForm(path));
            keyed.push_back({rewritten.back().c_str(), id});
        } else {
            // Read as a C string without a copy, so the table's text must be zero-terminated and
            // stay in place until the sort is done.
            keyed.push_back({path.data(), id});
        }
    }
    // std::sort is not stable, so paths whose forms compare equal, such as two that differ only in
    // case, may come out in either order.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return Kestrave::String::CompareNoCase(a.form, b.form) < 0;
    });
    for (size_t i = 0; i < keyed.size(); ++i)
        m_files[i] = keyed[i].id;
}

bool FileReaderBase::CopyFileAsHtml(const char* path, bool lineBreaks)
{
    // A null path is treated like a file that cannot be opened.
    FILE* file = path ? OpenRegularStream(path) : nullptr;
    if (file == nullptr)
        return true;
    std::string line;
    while (ReadLine(file, &line)) {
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
    // Only a starting size: entities make the text longer than the input.
    escaped.reserve(text.size());
    AppendMarkupEscaped(escaped, text.data(), text.size());
    text.swap(escaped);
}

} // namespace Vellicor
