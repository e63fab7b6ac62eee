// Internal to the file API: running a filled request on the current stack or on a given one.
#pragma once

#include "System/File/StackedFile.h"

namespace System_File {

inline bool RunRequest(Kestrave::File::StackRequest* request)
{
    Kestrave::File::StackedFileRef stack;
    Kestrave::File::GetFileStack(&stack);
    return Kestrave::File::StackCall(&stack, request);
}

inline bool RunRequest(Kestrave::File::StackedFileRef* stack, Kestrave::File::StackRequest* request)
{
    if (!stack)
        return RunRequest(request);
    return Kestrave::File::StackCall(stack, request);
}

} // namespace System_File
