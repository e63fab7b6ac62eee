// Call-stack services. This platform offers none: the stack text is "no stack" and the lookups
// only clear their out-parameters.
#pragma once

#include <cstdint>

namespace Kestrave::Debug {

// A heap copy of the current call stack as text; the caller frees it with free.
char* GetStackText();

// Captures return addresses; sets *frameCount to 0.
void CaptureStack(void* context, void** frames, int32_t* frameCount);

// Names the module and symbol of an address; clears both texts and both offsets.
void DescribeAddress(const void* address, char* moduleName, uint32_t moduleNameSize,
                     int32_t* moduleOffset, char* symbolName, uint32_t symbolNameSize,
                     int32_t* symbolOffset);

} // namespace Kestrave::Debug
