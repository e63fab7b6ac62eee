// The readers' access to the text of a file they were handed: a stdio stream over a regular file
// opened without waiting (the file may have been replaced by a FIFO or a device since the walk),
// and its lines.
#pragma once

#include <cstdio>
#include <string>

namespace Vellicor {

// A stream reading the regular file at the path; null when it cannot be opened or is not a
// regular file. The caller closes it with fclose.
FILE* OpenRegularStream(const char* path);

// The next line without its '\n' in *line; false at the end of the file with nothing read.
bool ReadLine(FILE* file, std::string* line);

} // namespace Vellicor
