// The archive library's per-thread values: the teardown nesting count, raised while an archive is
// torn down on the thread so that work done from inside the teardown still reaches the archive,
// and the read-retry flag of a second read attempt. Both are made as 0 on first use in a thread.
#pragma once

#include <cstdint>

namespace System_Tesral {

int32_t* GetTeardownNesting();
uint8_t* GetReadRetryFlag();
// Makes the calling thread's values (the start-up does so for the main thread).
void CreateThreadValues();
// Frees the library's thread-local slots with this thread's values.
void ReleaseThreadValues();

} // namespace System_Tesral
