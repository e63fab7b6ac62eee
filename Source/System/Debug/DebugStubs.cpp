// Call-stack services of a platform without them.
#include "System/Debug/DebugStubs.h"

#include "System/String/String.h"

namespace Kestrave::Debug {

// Gives callers of the call-stack services well-defined empty answers. The text is still a heap
// copy, so the caller frees it as usual.
char* GetStackText()
{
    return String::Duplicate("no stack", __FILE__, __LINE__);
}

void CaptureStack(void*, void**, int32_t* frameCount)
{
    if (frameCount != nullptr)
        *frameCount = 0;
}

// Each output is optional; a text is cleared only when its size is not 0, since even the
// terminator needs a byte.
void DescribeAddress(const void*, char* moduleName, uint32_t moduleNameSize, int32_t* moduleOffset,
                     char* symbolName, uint32_t symbolNameSize, int32_t* symbolOffset)
{
    if (moduleName != nullptr && moduleNameSize != 0)
        moduleName[0] = '\0';
    if (moduleOffset != nullptr)
        *moduleOffset = 0;
    if (symbolName != nullptr && symbolNameSize != 0)
        symbolName[0] = '\0';
    if (symbolOffset != nullptr)
        *symbolOffset = 0;
}

} // namespace Kestrave::Debug
