// Cells of the readers' report rows.
#include "Readers/ReaderCells.h"

#include "Version/PlatformVersion.h"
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

std::string VersionCells(const std::string& path)
{
    // The product version is the file version's number: it is read once for both cells.
    Quad version;
    const std::string versionCell =
        GetFileVersion(path, &version) ? TextCell(version.ToString().c_str()) : "<td>-</td>";
    std::string cells = versionCell + versionCell;
    std::string code;
    cells += GetProductCode(path, &code) ? TextCell(code) : "<td>-</td>";
    return cells;
}

const char* VersionHeadings()
{
    return "<td>File Version</td><td>Product Version</td><td>Product Code</td>";
}

} // namespace Vellicor::System_Readers
