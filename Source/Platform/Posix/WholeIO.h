// Whole reads and writes on a descriptor: the loops that retry a call interrupted by a signal
// (EINTR) and go on after a partial transfer. Safe in signal handlers (they only call read and
// write). Beside them the one way to read a small file at a known path whole (configuration,
// lists, databases), which is not for signal handlers.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace Platform::Posix {

// Writes all size bytes. False when a write fails (errno says why) or writes nothing (errno 0).
bool WriteWhole(int descriptor, const void* data, size_t size);

// Reads until size bytes are in or the data ends; *done gets the bytes read. False only when a
// read fails (errno says why).
bool ReadUpTo(int descriptor, void* data, size_t size, size_t* done);

// Reads exactly size bytes. False when a read fails (errno says why) or the data ends first
// (errno 0).
bool ReadWhole(int descriptor, void* data, size_t size);

enum class SmallFile
{
    Read,    // the contents are in
    Missing, // no such file (or a path component is not a folder)
    Refused, // not a regular file, larger than allowed, or unreadable: the reason says which
};

// Opens the file at the path for reading without ever waiting on it: non-blocking (a FIFO or a
// device never holds the open), without becoming the controlling terminal, closed on exec. Only a
// regular file is kept: its descriptor is answered blocking again, with the status of the open
// descriptor in *status (optional). -1 otherwise, errno saying why (EINVAL for a file that is not
// regular, whose status is still in *status).
int OpenRegularFile(const char* path, struct stat* status = nullptr);

// Reads the regular file at the path whole into *out, without ever waiting on it: the file is
// opened non-blocking (a FIFO or a device never holds the open), closed on exec, and its status
// taken from the open descriptor; only a regular file of at most `largest` bytes is read, with one
// read loop into one buffer of its size. A regular file that reports the size 0 (kernel files do)
// is read up to `largest` bytes, one byte more being a refusal. *status (optional) gets the
// descriptor's status. On Refused *reason (optional) says why, as "not a regular file", "larger
// than N bytes" or "cannot open: <system error>"; *out is left untouched unless Read.
SmallFile ReadSmallFile(const char* path, size_t largest, std::string* out,
                        std::string* reason = nullptr, struct stat* status = nullptr);

} // namespace Platform::Posix
