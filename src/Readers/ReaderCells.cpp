// Cells of the readers' report rows.
#include "Readers/ReaderCells.h"

#include "FileTable.h"
#include "System/File/File.h"
#include "Version/VersionInfo.h"
#include "XmlText.h"

namespace Vellicor::System_Readers {

std::string FirstCell(unsigned number, const std::string& text, bool heading)
{
    std::string cell = "<td>";
    if (!heading)
        cell += "file#" + std::to_string(static_cast<int>(number)) + " ";
    AppendXmlText(cell, text.data(), text.size());
    return cell + "</td>";
}

std::string TextCell(const std::string& text)
{
    std::string cell = "<td>";
    AppendXmlText(cell, text.data(), text.size());
    return cell + "</td>";
}

std::string VersionCells(const std::string& path, bool knownToExist)
{
    // The information list is read once for all three cells; the product version is the file
    // version's number.
    const VersionFacts facts = ReadVersionFacts(path, knownToExist);
    const std::string versionCell =
        facts.hasVersion ? TextCell(facts.version.ToString().c_str()) : "<td>-</td>";
    std::string cells = versionCell + versionCell;
    cells += facts.hasCode ? TextCell(facts.code) : "<td>-</td>";
    return cells;
}

bool RowFileSize(const FileFacts* facts, const std::string& path, int64_t* size)
{
    if (facts != nullptr && facts->Known()) {
        *size = facts->size;
        return true;
    }
    Kestrave::File::FileInfo info;
    if (!Kestrave::File::GetPathInfo(path.c_str(), &info))
        return false;
    *size = info.size;
    return true;
}

const char* VersionHeadings()
{
    return "<td>File Version</td><td>Product Version</td><td>Product Code</td>";
}

} // namespace Vellicor::System_Readers
