// Cells of the readers' report rows: the first cell (the label, or the file number and path), text
// cells and the version cells that executables and bundles share. Texts are escaped for XHTML and
// never cut.
#pragma once

#include <string>

#include <cstdint>

namespace Vellicor {

class FileReaderBase;
struct FileFacts;

namespace System_Readers {

// "<td>label</td>" for a heading, "<td>file#N path</td>" for a file.
std::string FirstCell(unsigned number, const std::string& text, bool heading);
// "<td>text</td>".
std::string TextCell(const std::string& text);
// File version, product version and product code of the path, "<td>-</td>" for each that is
// unknown. knownToExist: the path is a file the walk found, so its existence is not asked again.
std::string VersionCells(const std::string& path, bool knownToExist = false);
// The size of the row's file: the walk's, when it read one, else asked now; false when neither
// is known.
bool RowFileSize(const FileFacts* facts, const std::string& path, int64_t* size);
// "<td>File Version</td><td>Product Version</td><td>Product Code</td>".
const char* VersionHeadings();

} // namespace System_Readers
} // namespace Vellicor
