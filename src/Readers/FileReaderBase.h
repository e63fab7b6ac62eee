// Base of the collected-file readers: a reader claims the paths its pattern matches, keeps them in
// its file list, may parse them and contribute install folders (roots), writes its own report
// table and says whether its files are archived. Also the routines the readers share: the file
// MD5, the file-list order, HTML escaping and the log-header pattern.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "FileTable.h"
#include "MessageReporter.h"
#include "PatternMatch.h"
#include "System/Time/Time.h"

namespace Vellicor {

class FileReaderBase
{
public:
    // caseInsensitive 1 compiles the pattern with the case-insensitive flag.
    FileReaderBase(MessageReporter& reporter, const char* label, const char* pattern,
                   int caseInsensitive);
    virtual ~FileReaderBase();
    FileReaderBase(const FileReaderBase&) = delete;
    FileReaderBase& operator=(const FileReaderBase&) = delete;

    // Matches the whole path; a claimed path is appended to the file list.
    virtual bool Match(const std::string& path, boost::smatch& results);
    virtual bool ProcessFile(const std::string& path);
    virtual bool ReadHeader(Kestrave::Time::Timestamp* start, const std::string& path);
    virtual void ParseLine(Kestrave::Time::Timestamp* timestamp, std::string* line);
    // Reads a leading time stamp off the line: the line keeps the text behind it and the timestamp
    // takes the stamp's time, carried over midnight so that a log's times keep counting forward.
    virtual void ParseTimestamp(Kestrave::Time::Timestamp* timestamp, std::string* line);
    // Writes the reader's report table; the counter numbers the files across all tables.
    virtual bool WriteHtml(unsigned* fileCounter);
    // Called by WriteHtml before each file's row is written, while set (empty: nothing).
    void SetBeforeRow(std::function<void()> beforeRow) { m_beforeRow = std::move(beforeRow); }
    virtual bool IncludeInArchive();
    virtual void WriteRow(unsigned number, const std::string& text, bool heading);

    void SendReport(const char* text) const;
    void SendWarning(const char* text) const;
    void SendInfo(const char* text) const;
    void ReportOutOfMemory(const char* tag) const;

    void SortFiles();
    // Sends the file's lines, escaped, as report text, each followed by "<br/>" when lineBreaks
    // is set; a file that cannot be opened sends nothing. Always true.
    bool CopyFileAsHtml(const char* path, bool lineBreaks);
    // Replaces the five markup characters by their entities in place.
    static void HtmlEscape(std::string& text);

    const char* Label() const { return m_label; }
    // The file list as strings (a copy); FileCount and FilePath read it in place.
    std::vector<std::string> Files() const;
    size_t FileCount() const { return m_files.size(); }
    std::string_view FilePath(size_t index) const { return m_table->Path(m_files[index]); }
    const FileFacts& FileFactsAt(size_t index) const { return m_table->Facts(m_files[index]); }
    const std::vector<std::string>& Roots() const { return m_roots; }
    // Keeps the file list in the given table (the run's, shared with the classifier) instead of
    // the reader's own, so that a claimed path is stored once; files already listed move along.
    void UseFileTable(std::shared_ptr<FileTable> table);

protected:
    // The walk's facts of the file whose row WriteHtml is writing; null for the heading and
    // outside WriteHtml.
    const FileFacts* RowFacts() const { return m_rowFacts; }

    const char* m_label;
    PathPattern m_pattern;
    // Numbers of m_table, in list order.
    std::vector<FileTable::Id> m_files;
    std::shared_ptr<FileTable> m_table;
    std::vector<std::string> m_roots;
    MessageReporter* m_reporter;

private:
    const FileFacts* m_rowFacts = nullptr;
    std::function<void()> m_beforeRow;
};

// Orders paths without regard to case, with '\\' read as '/'.
bool FilePathLess(const std::string& a, const std::string& b);
// The buffer size of the forms FilePathLess compares: longer paths are compared cut to 1023 bytes.
constexpr size_t kComparedPathSize = 1024;
// Whether the form FilePathLess compares differs from the path itself (it holds a '\\' or is
// cut), and that form; CompareNoCase of two forms orders as FilePathLess orders the paths.
bool NeedsComparedForm(std::string_view path);
std::string ComparedForm(std::string_view path);

// The MD5 of the file as 32 upper-case hexadecimal characters; false (and an empty output) when the
// file cannot be opened.
bool GetFileMD5(const char* path, char* output, size_t size);

// The header line that the core log writes at the top of its files ("# System started at ...").
const boost::regex& LogHeaderPattern();

} // namespace Vellicor
