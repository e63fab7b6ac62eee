// Helpers shared by the files of the crash library: bounded text building, small procfs reads and
// the register dump of a known machine state.
#pragma once

#include <cstdint>

#include "Platform/Mach/ThreadState.h"
#include "quaver/DebugHelp.h"

namespace quaver::System_quaver {

// Appends formatted text at `*used`, never past `size` (the text is cut and always terminated);
// `*used` advances by what was stored. A failing format stores and counts nothing.
void Append(char* buffer, uint64_t size, uint64_t* used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Copies text into a buffer of `size` bytes, cut and terminated; a null text gives "".
void CopyText(char* buffer, uint64_t size, const char* text);

// The last path component, or the whole path when there is no '/' or nothing follows the last.
const char* LastPathComponent(const char* path);

// Reads a small file (procfs) into the buffer, terminated; false when it cannot be opened.
bool ReadSmallFile(const char* path, char* buffer, uint32_t size);

// Writes the register dump of a machine state through the callback: the general registers when
// `state` is given, then the SSE registers when `floats` is given (one callback call each).
void LogRegisterState(const Platform::Mach::ThreadState* state,
                      const Platform::Mach::FloatState* floats, dbghelp_line_callback callback,
                      void* context);

} // namespace quaver::System_quaver
