// Stack-frame and loaded-module lines of the report files.
//
// The report's assertion, hash-block and module records and its "Loaded Modules" section are made
// of these lines. The report file writer of this module has no stack walk or module list of its
// own and leaves them empty; a writer that has frames and modules formats them here.
#pragma once

#include <cstdint>

namespace Kestrave::Debug {

struct StackFrame
{
    uint64_t address;
    const char* module;   // module text, null for none
    const char* function; // function name, null for none
    uint32_t offset;      // offset into the function
    bool hasParameters;   // parameters holds the frame's first four arguments
    uint64_t parameters[4];
    const char* sourceFile; // null for none
    uint32_t sourceLine;    // 0 for none
};

struct ModuleRecord
{
    uint64_t base;
    uint32_t size;
    char name[256];
    char path[256];
    uint32_t number;
    uint8_t identifier[16];
    uint32_t first;
    uint32_t second;
    uint32_t timeStamp; // 0 for none
};

// "DBG-ADDR<address>("module")", or the frame's symbol text when it has a function name.
void FormatFrameLine(const StackFrame* frame, char* out, uint32_t size);

// "DBG-MODULE<base size "name" "path" number {identifier} first second [stamp]>".
void FormatModuleLine(const ModuleRecord* module, char* out, uint32_t size);

// Appends the record to the caller's list when *count is below room; true when it was added.
bool AddModuleRecord(ModuleRecord* list, uint32_t* count, uint32_t room,
                     const ModuleRecord* record);

// Orders module records by base address (qsort comparison).
int CompareModuleAddress(const void* a, const void* b);

} // namespace Kestrave::Debug
