// Stack-frame and loaded-module lines of the report files. Addresses are written "0x%llx".
#include "System/Debug/Debug/ModuleRecords.h"

#include <cstdio>
#include <cstring>

#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

// Turns a stack frame or a loaded module into one text line in a buffer the caller owns. Both
// formatters first end the buffer as an empty string, then append piece by piece through a
// LineBuilder, which tracks the length so far and cuts what does not fit, so a small buffer gives
// a shorter line that is still terminated. The record helpers fill and order a module array that
// the caller also owns.
constexpr size_t kSymbolColumn = 32;

// Bounded appending into out: every piece is cut to the room left.
struct LineBuilder
{
    char* out;
    uint32_t size;
    size_t used;

    template <typename... Values> void Add(const char* format, Values... values)
    {
        if (used + 1 >= size)
            return;
        int n = snprintf(out + used, size - used, format, values...);
        // snprintf answers the length the whole piece would have had, so a cut piece counts only
        // what was stored. With size 8, used 5 and n 10, used grows by 2 to 7, and later calls
        // then return at once.
        if (n > 0)
            used += static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : size - used - 1;
    }
    void PadTo(size_t column)
    {
        // Text already past the column is left as it is; the terminator is rewritten after each
        // blank, so the line is complete wherever the loop stops.
        while (used < column && used + 1 < size) {
            out[used++] = ' ';
            out[used] = '\0';
        }
    }
};

const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

void FormatFrameLine(const StackFrame* frame, char* out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    if (frame == nullptr)
        return;
    LineBuilder line{out, size, 0};
    const unsigned long long address = frame->address;
    if (frame->function == nullptr || frame->function[0] == '\0') {
        line.Add("DBG-ADDR<0x%llx>(\"%s\")", address, Text(frame->module));
        return;
    }
    line.Add("0x%llx %s", address, Text(frame->module));
    // "0x401000 app" is 12 characters, so 20 blanks follow; the function name then starts after
    // one more blank, at offset 33.
    line.PadTo(kSymbolColumn);
    line.Add(" %s+%u", frame->function, frame->offset);
    if (frame->hasParameters)
        line.Add(" (0x%llx,0x%llx,0x%llx,0x%llx)",
                 static_cast<unsigned long long>(frame->parameters[0]),
                 static_cast<unsigned long long>(frame->parameters[1]),
                 static_cast<unsigned long long>(frame->parameters[2]),
                 static_cast<unsigned long long>(frame->parameters[3]));
    if ((frame->sourceFile != nullptr && frame->sourceFile[0] != '\0') || frame->sourceLine != 0) {
        line.PadTo(kSymbolColumn);
        line.Add(" (%s,%u)", Text(frame->sourceFile), frame->sourceLine);
    }
}

void FormatModuleLine(const ModuleRecord* module, char* out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    if (module == nullptr)
        return;
    // The identifier's leading fields as stored (host order), then its last eight bytes.
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    // Copied with memcpy because the byte array need not be aligned for wider integers. On a
    // little-endian host the bytes 01 02 03 04 print as 04030201.
    memcpy(&data1, module->identifier, 4);
    memcpy(&data2, module->identifier + 4, 2);
    memcpy(&data3, module->identifier + 6, 2);
    const uint8_t* tail = module->identifier + 8;

    LineBuilder line{out, size, 0};
    line.Add("DBG-MODULE<0x%llx %08x \"%s\" \"%s\" %u ",
             static_cast<unsigned long long>(module->base), module->size, module->name,
             module->path, module->number);
    line.Add("{%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x}", data1, data2, data3, tail[0],
             tail[1], tail[2], tail[3], tail[4], tail[5], tail[6], tail[7]);
    line.Add(" %u %u", module->first, module->second);
    if (module->timeStamp != 0)
        line.Add(" %8x", module->timeStamp);
    if (module->buildIdSize != 0) {
        line.Add("%s", " build-id:");
        // A size above the 64 stored bytes is cut to them, so the loop never reads past the array.
        const uint32_t count = module->buildIdSize < sizeof module->buildId
                                   ? module->buildIdSize
                                   : sizeof module->buildId;
        for (uint32_t i = 0; i < count; ++i)
            line.Add("%02x", module->buildId[i]);
    }
    line.Add("%s", ">");
}

// Copies the whole record; on false both the list and the count are unchanged.
bool AddModuleRecord(ModuleRecord* list, uint32_t* count, uint32_t room, const ModuleRecord* record)
{
    if (list == nullptr || count == nullptr || record == nullptr || *count >= room)
        return false;
    list[*count] = *record;
    ++*count;
    return true;
}

int CompareModuleAddress(const void* a, const void* b)
{
    uint64_t left = static_cast<const ModuleRecord*>(a)->base;
    uint64_t right = static_cast<const ModuleRecord*>(b)->base;
    // Compared rather than subtracted: a 64-bit difference such as 0x100000000 would be cut to 0
    // in an int and read as equal.
    return left < right ? -1 : (left > right ? 1 : 0);
}

} // namespace Kestrave::Debug
