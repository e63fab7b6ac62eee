// Internal to the file API: running a filled request on the current stack or on a given one. A
// request that fails on a path the system cannot take for its length leaves that reason on the
// error stack, whichever layer refused it.
#pragma once

#include "System/File/StackedFile.h"

namespace System_File {

// When the request's path (or its second path) is longer than the system takes, or holds a name
// longer than a folder entry may be, pushes "<operation>: path too long (N bytes, at most M):
// <the path's start>". Called for failed requests only: a path within the limits pushes nothing.
void NoteTooLongPath(const Kestrave::File::StackRequest* request);

inline bool RunRequest(Kestrave::File::StackedFileRef* stack, Kestrave::File::StackRequest* request)
{
    Kestrave::File::StackedFileRef current;
    if (!stack) {
        Kestrave::File::GetFileStack(&current);
        stack = &current;
    }
    const bool ok = Kestrave::File::StackCall(stack, request);
    if (!ok)
        NoteTooLongPath(request);
    return ok;
}

inline bool RunRequest(Kestrave::File::StackRequest* request)
{
    return RunRequest(nullptr, request);
}

} // namespace System_File
