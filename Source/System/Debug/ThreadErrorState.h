// The calling thread's error record: last core error, the system error behind it, and the top of
// its error stack, with the accessors of the two error numbers.
#pragma once

#include <cstdint>

namespace Kestrave::Debug {

struct ErrorEntry;

struct ThreadErrorState
{
    int32_t lastError; // core error code of the last failure
    int32_t lastErrno; // system error number behind it
    ErrorEntry* top;   // newest entry of the error stack, null when empty
};

// The calling thread's record, created zeroed on first use and destroyed, with its whole error
// chain, when the thread ends. Null only when the record cannot be allocated and the
// out-of-memory assertion returns.
ThreadErrorState* GetThreadErrorState();

// Sets the calling thread's last error code; returns the thread's error record.
ThreadErrorState* SetLastError(int32_t code);
// The calling thread's last system error number.
int32_t GetLastSystemError();

} // namespace Kestrave::Debug
