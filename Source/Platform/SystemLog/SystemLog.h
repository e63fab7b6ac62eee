// The system log: one line per call through syslog(3) under the ident "Vellicor".
#pragma once

namespace Platform::SystemLog {

// Writes the text as one notice; a null text writes nothing.
void Write(const char* text);

} // namespace Platform::SystemLog
