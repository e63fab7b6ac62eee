// Internal to the file layers: leaving a file error code in the calling thread's error record and
// pushing its message onto the thread's error stack (category 1, file system). The POSIX layer's
// failed system calls all go through one mapping from the system error number to the file code.
#pragma once

#include <cstdint>

namespace System_File {

// The kinds of failing system call of the POSIX layer, each with its file code.
enum class FileCall
{
    open,         // open, or its exclusive lock: code 4
    status,       // the status of a new stream, or a folder in its place: code 2
    position,     // lseek and ftruncate: code 11 for ENOSPC, else 8
    transfer,     // read, write, directory listing, fast preallocation: the error number + 100
    endOfFile,    // a read that returned no bytes: code 7
    wroteNothing, // a write that wrote no bytes: code 6
};

// The file code of a failed call of the kind with the system error number.
int32_t TranslateErrorCode(int32_t error, FileCall call);

// Records a failed call: the code of TranslateErrorCode and the error number in the thread's
// record. Answers false.
bool FailCall(FileCall call, int32_t error);
// The same, and the formatted message (1024 characters) pushed with that code and the file
// category.
bool FailCall(FileCall call, int32_t error, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The thread's last error code.
void SetCode(int32_t code);
// The thread's last error code and the system error number behind it.
void SetCodeErrno(int32_t code, int32_t error);
// Formats the message into 1024 characters and pushes it with the code and the file category.
void PushFileError(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace System_File
