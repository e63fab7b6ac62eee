// Test-side reads of archive members by name: the whole member as text, and the result code and
// last error of an open.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Tesral/TesralErrors.h"

namespace TesralTest {

// The whole member as text, or "<open failed>" / "<read failed>".
inline std::string ReadText(HSArchive archive, const char* name, uint32_t flags = 0)
{
    HSFile file = nullptr;
    if (!SFileOpenFile(archive, name, flags, &file))
        return "<open failed>";
    std::string text(size_t(SFileGetFileSize(file)), '\0');
    uint32_t got = 0;
    const bool ok =
        SFileReadFile(file, text.data(), uint32_t(text.size()), &got) && got == text.size();
    SFileCloseFile(file);
    return ok ? text : "<read failed>";
}

// The result code of SFileOpenFileEx and the library's last error after it.
inline std::pair<int32_t, int32_t> OpenResult(HSArchive archive, const char* name,
                                              uint32_t flags = 0)
{
    static const uint8_t kAnyMD5[16] = {};
    SFileSetLastError(0);
    HSFile file = nullptr;
    const int32_t result = SFileOpenFileEx(archive, name, kAnyMD5, flags, &file, nullptr, -1);
    SFileCloseFile(file);
    return {result, SFileGetLastError()};
}

} // namespace TesralTest
