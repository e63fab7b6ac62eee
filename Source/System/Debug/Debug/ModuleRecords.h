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
    uint32_t skippedBefore; // frames of the stack left out just before this one
};

struct ModuleRecord
{
    uint64_t base;
    uint32_t size;
    char name[256];
    char path[256];
    uint32_t number;
    uint8_t identifier[16]; // the first 16 bytes of the build id
    uint32_t first;
    uint32_t second;
    uint32_t timeStamp;   // 0 for none
    uint8_t buildId[64];  // the whole build id, in the order the module stores it
    uint32_t buildIdSize; // 0 for none
};

// "DBG-ADDR<address>("module")", or the frame's symbol text when it has a function name.
void FormatFrameLine(const StackFrame* frame, char* out, uint32_t size);

// "DBG-MODULE<base size "name" "path" number {identifier} first second [stamp] [build-id:hex]>":
// the identifier in its GUID form (the first three fields read in host order), and the whole
// build id as the module stores it (the order readelf -n prints) when it has one.
void FormatModuleLine(const ModuleRecord* module, char* out, uint32_t size);

// Appends the record to the caller's list when *count is below room; true when it was added.
bool AddModuleRecord(ModuleRecord* list, uint32_t* count, uint32_t room,
                     const ModuleRecord* record);

// Orders module records by base address (qsort comparison).
int CompareModuleAddress(const void* a, const void* b);

} // namespace Kestrave::Debug
