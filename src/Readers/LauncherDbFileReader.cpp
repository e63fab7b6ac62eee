// The launcher-database reader: lists "launcher.db" files (they are archived, not parsed), each
// followed by an empty row.
#include "Readers/FileReaders.h"

namespace Vellicor {

FileReaderLauncherDbFile::FileReaderLauncherDbFile(MessageReporter& reporter, const char* label)
    : FileReaderBase(reporter, label, R"re(.*launcher\.db.*)re", 1)
{}

void FileReaderLauncherDbFile::ParseTimestamp(Kestrave::Time::Timestamp*, std::string*) {}

void FileReaderLauncherDbFile::WriteRow(unsigned number, const std::string& text, bool heading)
{
    FileReaderBase::WriteRow(number, text, heading);
    if (!heading)
        SendReport("<tr><td></td></tr>\n");
}

} // namespace Vellicor
