// The collector's flat API: one collection run behind an opaque bundle pointer, driven in the
// order Initialize, SetVersionString, AddFolder (for each extra folder), GatherData,
// GenerateHtml, ArchiveLogs, Shutdown. Text arguments are NUL-terminated.
#pragma once

#include <cstdint>
#include <string>

#include "MessageReporter.h"

namespace Vellicor {

// Prints the start banner, creates the run on the reporter and sets it up; unless
// skipDefaultFolders is set it also queues the default folders. Null when any step fails.
void* Initialize(int skipDefaultFolders, MessageReporter& reporter);
// The report's tool-version text; false for a null bundle or a null text.
bool SetVersionString(void* bundle, const char* text);
// Queues an extra folder (or file); false for a null bundle, a null or empty path, or a path the
// run refuses.
bool AddFolder(void* bundle, const char* path);
bool GatherData(void* bundle);
bool GenerateHtml(void* bundle);
// Builds the archive; false for a null bundle, and when the archive step left no archive (it
// could not be created or written).
bool ArchiveLogs(void* bundle, int64_t maxSize, std::string outputName);
// Destroys the run; false for a null bundle.
bool Shutdown(void* bundle);

} // namespace Vellicor
