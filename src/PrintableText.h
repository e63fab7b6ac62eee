// Names as the terminal shows them: a control byte (C0 or DEL) of a file name or a link's target
// would move the cursor, clear the screen or forge a line, so each is written escaped ("\n",
// "\x1b"); every other byte stays as it is.
#pragma once

#include <string>

namespace Vellicor {

// Appends the text to *out with its control bytes escaped.
void AppendPrintable(const std::string& text, std::string* out);

// The text with its control bytes escaped.
std::string PrintableText(const std::string& text);

} // namespace Vellicor
