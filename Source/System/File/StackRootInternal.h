// Internal to the file layer stack: reading and replacing a stack's top layer safely.
//
// The root holder's top is read by every request on every thread. A reader announces itself in a
// process-wide counter while it loads the top and takes its count; whoever replaces the root's top
// waits until no reader is in that window before it drops the count the root held on the old top.
// Other stacks belong to one thread at a time and are read and replaced plainly.
#pragma once

#include "System/File/StackedFile.h"

namespace System_File {

// The stack's top layer with one count taken for the caller (null for an empty stack).
Kestrave::File::StackedFile* AcquireTop(Kestrave::File::StackedFileRef* stack);

// Makes newTop the stack's top when the top is still `expected`. On success the stack takes over
// the caller's count on newTop and the count it held on `expected` is released; on failure
// nothing changes and the caller keeps its count.
bool SwapTop(Kestrave::File::StackedFileRef* stack, Kestrave::File::StackedFile* expected,
             Kestrave::File::StackedFile* newTop);

// True when a layer of the kind lies anywhere in the chain from `layer` down.
bool ChainHasKind(Kestrave::File::StackedFile* layer, const Kestrave::File::StackOps* table);

} // namespace System_File
