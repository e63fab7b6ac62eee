// Whole reads and writes on a descriptor: the loops that retry a call interrupted by a signal
// (EINTR) and go on after a partial transfer. Safe in signal handlers (they only call read and
// write).
#pragma once

#include <cstddef>

namespace Platform::Posix {

// Writes all size bytes. False when a write fails (errno says why) or writes nothing (errno 0).
bool WriteWhole(int descriptor, const void* data, size_t size);

// Reads until size bytes are in or the data ends; *done gets the bytes read. False only when a
// read fails (errno says why).
bool ReadUpTo(int descriptor, void* data, size_t size, size_t* done);

// Reads exactly size bytes. False when a read fails (errno says why) or the data ends first
// (errno 0).
bool ReadWhole(int descriptor, void* data, size_t size);

} // namespace Platform::Posix
