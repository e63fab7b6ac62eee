// Test helper: the entries of a ZIP archive read back through minizip's reading side, and the
// archive tester of the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TestCollector {

struct ZipEntry
{
    std::string name;
    std::string data;
    // The entry time as stored (local time, two-second steps).
    int year, month, day, hour, minute, second;
    unsigned long flag; // general-purpose flags of the central header
};

// Every entry in central-directory order; false when the archive cannot be read.
bool ReadZip(const std::string& path, std::vector<ZipEntry>* out);
// The names only, in order.
std::vector<std::string> ZipNames(const std::string& path);
// A pointer to the entry of that name in the list, or null.
const ZipEntry* FindEntry(const std::vector<ZipEntry>& entries, const std::string& name);
// True when `unzip -t` finds the archive sound.
bool UnzipTestsClean(const std::string& path);
// The entries that outside readers find, every one read and checked: Python's zipfile (which
// reads each entry's data and checks its CRC) and bsdtar (which lists the archive). -1 when the
// reader refuses the archive; the reader's complaint into *why when given.
long ZipfileEntryCount(const std::string& path, std::string* why = nullptr);
long BsdtarEntryCount(const std::string& path, std::string* why = nullptr);
// unzip -t, zipfile and bsdtar all read the archive whole and find `entries` entries (any count
// when it is negative); the first complaint into *why.
bool OutsideReadersAgree(const std::string& path, long entries, std::string* why);
// Runs the command through the shell and returns its standard output; *status gets the exit
// status when given.
std::string RunCommand(const std::string& command, int* status = nullptr);
// The text quoted for the shell.
std::string ShellQuote(const std::string& text);

} // namespace TestCollector
