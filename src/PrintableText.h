// Names as the terminal shows them: a control byte of a file name or a link's target would move
// the cursor, clear the screen or forge a line, so each is written escaped ("\n", "\x1b"). That
// holds for the C0 controls and DEL, and for the C1 controls (U+0080 to U+009F) in the forms a
// terminal may take them: their UTF-8 sequences, and single bytes 0x80 to 0x9F that are not part
// of a UTF-8 character. In a locale of one-byte characters other than ASCII (Latin-1, say) every
// byte 0x80 to 0x9F is a C1 control to the terminal and is escaped. Every other byte stays as it
// is.
#pragma once

#include <string>

namespace Vellicor {

// Appends the text to *out with its control bytes escaped, in the current locale's terms.
void AppendPrintable(const std::string& text, std::string* out);

// The text with its control bytes escaped, in the current locale's terms.
std::string PrintableText(const std::string& text);

} // namespace Vellicor
