// The frame and module records of a crash report, from the crash library's stack walk of the
// crashed thread and its list of loaded modules.
#pragma once

#include <cstdint>

#include "System/Debug/Debug/ModuleRecords.h"

namespace System_Debug {

// Frames a crash report shows.
constexpr uint32_t kMaxCrashFrames = 50;
// Modules a crash report lists.
constexpr uint32_t kMaxCrashModules = 512;

// The thread's frames, innermost first, each with its function and module when known; frames
// without an address are left out. A frame after frames that the walk left out (the middle of a
// long stack) counts them. The texts the frames point to stay valid until the next call.
uint32_t CollectCrashFrames(uint64_t thread, Kestrave::Debug::StackFrame* frames,
                            uint32_t capacity);

// Every loaded module, sorted by base address: name, path, size of its code, its build id as the
// identifier, its position in the list as the number, and its version packed as
// (major << 16 | minor) and (patch << 16).
uint32_t CollectModules(Kestrave::Debug::ModuleRecord* modules, uint32_t capacity);

} // namespace System_Debug
