// The torrent-file reader: lists torrent files with their size and MD5.
#include "Readers/FileReaders.h"
#include "Readers/ReaderCells.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vellicor {

FileReaderTorrentFile::FileReaderTorrentFile(MessageReporter& reporter, const char* label)
    : FileReaderBase(reporter, label, R"re(.*\.(tfil|torrent)$)re", 1)
{}

void FileReaderTorrentFile::ParseTimestamp(Kestrave::Time::Timestamp*, std::string*) {}

void FileReaderTorrentFile::WriteRow(unsigned number, const std::string& text, bool heading)
{
    SendReport("<tr>");
    SendReport(System_Readers::FirstCell(number, text, heading).c_str());
    char cell[1024];
    if (heading) {
        SendReport("<td>Size</td>");
        SendReport("<td>MD5</td>");
    } else {
        int64_t size = 0;
        if (System_Readers::RowFileSize(RowFacts(), text, &size)) {
            Kestrave::String::Format(cell, "<td>%lld</td>", static_cast<long long>(size));
            SendReport(cell);
        } else {
            SendReport("<td>unknown</td>");
        }
        char digest[33];
        if (!GetFileMD5(text.c_str(), digest, sizeof digest))
            Kestrave::String::Copy(digest, "?", sizeof digest);
        Kestrave::String::Format(cell, "<td>%s</td>", digest);
        SendReport(cell);
    }
    SendReport("</tr>\n");
}

} // namespace Vellicor
