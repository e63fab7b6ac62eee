// The order of a reader's file list: case-insensitive, separators normalised.
#include <cstring>

#include "FileReaderBase.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Vellicor {

// Defines one path order in two ways: directly on two paths, or through forms prepared once for a
// sort. Both must keep the same slash rewriting and the same buffer size, or the two orders would
// drift apart.
bool FilePathLess(const std::string& a, const std::string& b)
{
    char left[kComparedPathSize];
    char right[kComparedPathSize];
    std::memset(left, 0, sizeof(left));
    std::memset(right, 0, sizeof(right));
    Kestrave::Path::ToForwardSlashes(a.c_str(), left, sizeof(left));
    Kestrave::Path::ToForwardSlashes(b.c_str(), right, sizeof(right));
    return Kestrave::String::CompareNoCase(left, right) < 0;
}

bool NeedsComparedForm(std::string_view path)
{
    // Only the text before a zero byte counts, as the comparison works on C strings.
    const std::string_view text = path.substr(0, path.find('\0'));
    // The buffer holds 1023 bytes and a terminator, so a path of 1023 bytes fits whole and one of
    // 1024 is cut.
    return text.size() >= kComparedPathSize || text.find('\\') != std::string_view::npos;
}

std::string ComparedForm(std::string_view path)
{
    char form[kComparedPathSize];
    // A string_view need not end in a zero byte; the copy supplies one.
    const std::string text(path);
    Kestrave::Path::ToForwardSlashes(text.c_str(), form, sizeof(form));
    return form;
}

} // namespace Vellicor
