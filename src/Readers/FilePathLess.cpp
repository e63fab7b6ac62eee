// The order of a reader's file list: case-insensitive, separators normalised.
#include <cstring>

#include "FileReaderBase.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Vellicor {

bool FilePathLess(const std::string& a, const std::string& b)
{
    char left[1024];
    char right[1024];
    std::memset(left, 0, sizeof(left));
    std::memset(right, 0, sizeof(right));
    Kestrave::Path::ToForwardSlashes(a.c_str(), left, sizeof(left));
    Kestrave::Path::ToForwardSlashes(b.c_str(), right, sizeof(right));
    return Kestrave::String::CompareNoCase(left, right) < 0;
}

} // namespace Vellicor
