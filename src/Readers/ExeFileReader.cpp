// The executable reader: ".dll" and ".exe" files, listed with their versions, product code and
// sizes but never archived; every claimed path is also handed to the run's executable record.
#include "Readers/FileReaders.h"
#include "Readers/ReaderCells.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vellicor {

FileReaderExeFile::FileReaderExeFile(MessageReporter& reporter, const char* label,
                                     ExecutableFunction onExecutable)
    : FileReaderBase(reporter, label, R"re(.*\.(dll|exe)$)re", 1),
      m_onExecutable(std::move(onExecutable))
{}

bool FileReaderExeFile::Match(const std::string& path, boost::smatch& results)
{
    const bool claimed = FileReaderBase::Match(path, results);
    if (claimed && m_onExecutable)
        m_onExecutable(path);
    return claimed;
}

void FileReaderExeFile::ParseTimestamp(Kestrave::Time::Timestamp*, std::string*) {}

bool FileReaderExeFile::IncludeInArchive()
{
    return false;
}

void FileReaderExeFile::WriteRow(unsigned number, const std::string& text, bool heading)
{
    SendReport("<tr>");
    SendReport(System_Readers::FirstCell(number, text, heading).c_str());
    if (heading) {
        SendReport(System_Readers::VersionHeadings());
        SendReport("<td>Size</td><td>Sparse Size</td>");
    } else {
        const FileFacts* facts = RowFacts();
        SendReport(System_Readers::VersionCells(text, facts != nullptr && facts->Known()).c_str());
        // A file's sparse size is its size here: the file system reports no other.
        int64_t size = 0;
        if (System_Readers::RowFileSize(facts, text, &size)) {
            char cell[1024];
            Kestrave::String::Format(cell, "<td>%lld</td><td>%lld</td>",
                                     static_cast<long long>(size), static_cast<long long>(size));
            SendReport(cell);
        } else {
            SendReport("<td>unknown</td><td>unknown</td>");
        }
    }
    SendReport("</tr>\n");
}

} // namespace Vellicor
