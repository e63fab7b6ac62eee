// Hex dumps of memory that may not be readable. Each row is read with process_vm_readv on the own
// process, which answers EFAULT for a bad address instead of faulting.
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "System/Debug/Debug/ReportWriter.h"
#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

constexpr int kRowBytes = 16;
// Width of the four groups of hexadecimal bytes: "XX " per byte and one blank after each group.
constexpr int kHexWidth = kRowBytes * 3 + kRowBytes / 4;

bool ReadRow(uint64_t address, unsigned char* out)
{
    struct iovec local = {out, kRowBytes};
    struct iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(address)), kRowBytes};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == kRowBytes;
}

bool IsPrintable(unsigned char c)
{
    return c >= 0x20 && c < 0x7f;
}

// "* = addr" over the row prefix, two '*' over the byte's hexadecimal column and one '*' over its
// character column.
void WriteRuler(ILogWriter* writer, uint64_t address, int prefixWidth)
{
    const int byte = static_cast<int>(address % kRowBytes);
    const int hexColumn = prefixWidth + byte * 3 + byte / 4;
    const int charColumn = prefixWidth + kHexWidth + byte;
    char line[160];
    memset(line, ' ', sizeof line);
    static const char kLegend[] = "* = addr";
    int legend = static_cast<int>(sizeof kLegend - 1);
    if (legend > prefixWidth - 1)
        legend = prefixWidth > 1 ? prefixWidth - 1 : 0;
    memcpy(line, kLegend, static_cast<size_t>(legend));
    line[hexColumn] = '*';
    line[hexColumn + 1] = '*';
    line[charColumn] = '*';
    line[charColumn + 1] = '\0';
    writer->WriteLine("%s", line);
}

} // namespace

void HexDump(ILogWriter* writer, uint64_t address, uint64_t size, bool ruler)
{
    if (writer == nullptr)
        return;
    uint64_t rows = size / kRowBytes + (size % kRowBytes != 0 ? 1 : 0);
    uint64_t start = address;
    if (ruler) {
        start = address - address % kRowBytes;
        char prefix[32];
        int prefixWidth = String::Format(prefix, "%llx: ", static_cast<unsigned long long>(start));
        WriteRuler(writer, address, prefixWidth);
        ++rows;
    }

    for (uint64_t row = 0; row < rows; ++row) {
        const uint64_t rowAddress = start + row * kRowBytes;
        const unsigned long long printed = rowAddress;
        unsigned char bytes[kRowBytes];
        if (!ReadRow(rowAddress, bytes)) {
            writer->WriteLine("%llx: <can't read from this address>", printed);
            return;
        }
        char hex[kHexWidth + 1];
        int used = 0;
        for (int group = 0; group < kRowBytes; group += 4)
            used += String::Format(hex + used, static_cast<int32_t>(sizeof hex) - used,
                                   "%02X %02X %02X %02X  ", bytes[group], bytes[group + 1],
                                   bytes[group + 2], bytes[group + 3]);
        char characters[kRowBytes + 1];
        for (int i = 0; i < kRowBytes; ++i)
            characters[i] = IsPrintable(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
        characters[kRowBytes] = '\0';
        writer->WriteLine("%llx: %s%s", printed, hex, characters);
    }
}

} // namespace Kestrave::Debug
