// The bundle reader: ".plist" files, listed under the bundle folder that holds them (the path
// without its last two components, so ".../X.app/Contents/Info.plist" shows as ".../X.app") with
// that folder's versions and product code; never archived.
#include "Readers/FileReaders.h"
#include "Readers/ReaderCells.h"

namespace Vellicor {
namespace {

std::string BundleFolder(const std::string& path)
{
    const size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0)
        return path;
    const size_t previous = path.rfind('/', last - 1);
    if (previous == std::string::npos)
        return path;
    return previous == 0 ? std::string("/") : path.substr(0, previous);
}

} // namespace

FileReaderPlistFile::FileReaderPlistFile(MessageReporter& reporter, const char* label)
    : FileReaderBase(reporter, label, R"re(.*\.plist$)re", 1)
{}

void FileReaderPlistFile::ParseTimestamp(Kestrave::Time::Timestamp*, std::string*) {}

bool FileReaderPlistFile::IncludeInArchive()
{
    return false;
}

void FileReaderPlistFile::WriteRow(unsigned number, const std::string& text, bool heading)
{
    SendReport("<tr>");
    if (heading) {
        SendReport(System_Readers::FirstCell(number, text, true).c_str());
        SendReport(System_Readers::VersionHeadings());
    } else {
        const std::string bundle = BundleFolder(text);
        SendReport(System_Readers::FirstCell(number, bundle, false).c_str());
        SendReport(System_Readers::VersionCells(bundle).c_str());
    }
    SendReport("</tr>\n");
}

} // namespace Vellicor
