// Safe memory reads over process_vm_readv and the region query over /proc/self/maps, both without
// heap use.
#include "Platform/Mach/Memory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace Platform::Mach {

namespace {

// Reads a hexadecimal number at `text` and moves past it.
uint64_t ParseHex(const char*& text, const char* end)
{
    uint64_t value = 0;
    while (text < end) {
        const char c = *text;
        uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            break;
        }
        value = (value << 4) | digit;
        ++text;
    }
    return value;
}

// One line of the maps file: "start-end perms ...". False when the line does not have that shape.
bool ParseMapsLine(const char* line, const char* end, uint64_t* start, uint64_t* stop,
                   bool* readable)
{
    const char* cursor = line;
    *start = ParseHex(cursor, end);
    if (cursor >= end || *cursor != '-') {
        return false;
    }
    ++cursor;
    *stop = ParseHex(cursor, end);
    if (cursor >= end || *cursor != ' ' || cursor + 1 >= end) {
        return false;
    }
    *readable = cursor[1] == 'r';
    return true;
}

struct RegionMatch
{
    uint64_t address;
    bool found;
    uint64_t start;
    uint64_t end;
    bool readable;
};

void MatchLine(const char* line, const char* end, RegionMatch* match)
{
    uint64_t first = 0;
    uint64_t stop = 0;
    bool readable = false;
    if (ParseMapsLine(line, end, &first, &stop, &readable) && match->address >= first &&
        match->address < stop) {
        match->found = true;
        match->start = first;
        match->end = stop;
        match->readable = readable;
    }
}

} // namespace

bool ReadMemory(uint64_t address, void* buffer, uint64_t size)
{
    if (size == 0) {
        return true;
    }
    if (buffer == nullptr) {
        return false;
    }
    iovec local{buffer, static_cast<size_t>(size)};
    iovec remote{reinterpret_cast<void*>(address), static_cast<size_t>(size)};
    const ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return copied >= 0 && static_cast<uint64_t>(copied) == size;
}

bool ReadWord(uint64_t address, uint64_t* value)
{
    return value != nullptr && ReadMemory(address, value, sizeof(*value));
}

bool FindRegion(uint64_t address, uint64_t* start, uint64_t* end, bool* readable)
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    RegionMatch match{address, false, 0, 0, false};
    // Lines are read into a buffer on the stack; the tail of a line longer than the buffer (a long
    // path name) is dropped, since only the leading fields are needed.
    char buffer[4096];
    size_t filled = 0;
    bool skipping = false;
    while (!match.found) {
        const ssize_t bytes = read(fd, buffer + filled, sizeof(buffer) - filled);
        if (bytes <= 0) {
            break;
        }
        filled += static_cast<size_t>(bytes);
        size_t lineStart = 0;
        for (size_t i = 0; i < filled && !match.found; ++i) {
            if (buffer[i] == '\n') {
                if (!skipping) {
                    MatchLine(buffer + lineStart, buffer + i, &match);
                }
                skipping = false;
                lineStart = i + 1;
            }
        }
        if (lineStart == 0 && filled == sizeof(buffer)) {
            // A line that fills the whole buffer: look at its start, drop the rest of it.
            if (!skipping) {
                MatchLine(buffer, buffer + filled, &match);
            }
            skipping = true;
            filled = 0;
            continue;
        }
        memmove(buffer, buffer + lineStart, filled - lineStart);
        filled -= lineStart;
    }
    close(fd);
    if (!match.found) {
        return false;
    }
    if (start != nullptr) {
        *start = match.start;
    }
    if (end != nullptr) {
        *end = match.end;
    }
    if (readable != nullptr) {
        *readable = match.readable;
    }
    return true;
}

} // namespace Platform::Mach
