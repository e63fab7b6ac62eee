// The process-list filter of a collection run: only the lines that mention an install folder
// that the readers found are kept.
#pragma once

#include <string>
#include <vector>

namespace Vellicor {

// Keeps the non-empty lines of the text (lines end at '\n') that contain one of the roots,
// compared without regard to case and taken literally; each kept line ends in "\n". Empty roots
// match nothing. "No known processes found." when no line is kept.
std::string FilterProcessLines(const std::string& text, const std::vector<std::string>& roots);

} // namespace Vellicor
