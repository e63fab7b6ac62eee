// Internal to the file layers: leaving a file error code in the calling thread's error record and
// pushing its message onto the thread's error stack (category 1, file system).
#pragma once

#include <cstdint>

namespace System_File {

// The thread's last error code.
void SetCode(int32_t code);
// The thread's last error code and the system error number behind it.
void SetCodeErrno(int32_t code, int32_t error);
// Formats the message into 1024 characters and pushes it with the code and the file category.
void PushFileError(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace System_File
