// The archive library's error codes and its last error.
//
// The last error is one process-wide value, not per thread: the SFile functions set it on failure
// and SFileGetLastError reads it. Every failure is also pushed onto the calling thread's error
// stack with category 4. A few failures (stale handles on close, running out of handles) set the
// calling thread's last error instead of the library's.
#pragma once

#include <cstdint>

namespace Kestrave::Tesral {

constexpr int32_t SFILE_ERROR_FILE_NOT_FOUND = 2;
constexpr int32_t SFILE_ERROR_INVALID_HANDLE = 6;
constexpr int32_t SFILE_ERROR_CODEC_DISABLED = 18;
constexpr int32_t SFILE_ERROR_HANDLE_EOF = 38;
constexpr int32_t SFILE_ERROR_INVALID_PARAMETER = 87;
constexpr int32_t SFILE_ERROR_FILE_IO_ERROR = 104;
constexpr int32_t SFILE_ERROR_NOT_ARCHIVE = 108;
constexpr int32_t SFILE_ERROR_INVALID_PARAMETERS = 110;
constexpr int32_t SFILE_ERROR_PATCH_FAILED = 131;
constexpr int32_t SFILE_ERROR_BAD_PATHNAME = 161;
constexpr int32_t SFILE_ERROR_FILE_INVALID = 1006;
constexpr int32_t SFILE_ERROR_NOT_AUTHENTICATED = 1244;
constexpr int32_t SFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001;
constexpr int32_t SFILE_ERROR_COPY_READ_FAILED = 2002;
constexpr int32_t SFILE_ERROR_COPY_WRITE_FAILED = 2003;
constexpr int32_t SFILE_ERROR_OPEN_FAILED = 2012;
constexpr int32_t SFILE_ERROR_NOT_LOCAL = 2100;
constexpr int32_t SFILE_ERROR_INIT_TABLES = 2200;
constexpr int32_t SFILE_ERROR_OUT_OF_HANDLES = 2201;

// Error-stack category of the archive library.
constexpr int32_t kErrorCategory = 4;

} // namespace Kestrave::Tesral

void SFileSetLastError(int32_t code);
int32_t SFileGetLastError();

namespace System_Tesral {

// Sets the library's last error and pushes the code and text (category 4).
void ReportError(int32_t code, const char* text);
// Sets the calling thread's last error and pushes the code and text (category 4).
void ReportThreadError(int32_t code, const char* text);
// ReportError with a printf-style text (at most 511 characters).
void ReportErrorFormat(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace System_Tesral
