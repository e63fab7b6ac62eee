// Path helpers of the core library: joining, splitting, trailing separators, separator
// normalisation, extensions and the test for characters no file name may contain.
//
// Paths are terminated byte strings in caller-owned buffers (1024 bytes in the core) with the
// bounded, null-safe rules of the string functions: nothing is written past the size given, every
// written buffer is terminated and a null path counts as "". Both '/' and '\\' are separators;
// the functions keep the kind a path already uses (its first separator, '/' when it has none), and
// callers that want '/' throughout pass the result through ToForwardSlashes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrave::Path {

// buffer = directory + one separator (the directory's kind) + name without its leading
// separators; the name's separators then follow the directory's kind. An empty directory gives
// the name alone; a null directory or name counts as "". A result that does not fit in bufMax
// bytes with its terminator is refused, never cut: the buffer becomes "" and the answer is false
// (false too for a null buffer or a bufMax of 0 or less). Pushes nothing, so that it may run where
// nothing may be allocated; a caller that fails on it says why with FailJoin.
bool Join(char* buffer, int32_t bufMax, const char* directory, const char* name);

// The reason for a path that does not fit its buffer, left where callers look for it: pushes
// "<what>: path too long (<length> bytes, at most <limit>): <the path's first bytes>..." with the
// file system's code 8 and category, and leaves 8 as the thread's last error. Answers false.
bool FailTooLong(const char* what, const char* path, size_t length, size_t limit);
// The same for a Join of the directory and the name into bufMax bytes that failed.
bool FailJoin(const char* what, const char* directory, const char* name, int32_t bufMax);

// directory receives the path up to and including its last separator, name the rest. Either
// output may be null or have a size of 0 and is then skipped.
void Split(const char* path, char* directory, int32_t directorySize, char* name, int32_t nameSize);

// Makes the path end in exactly one separator (0 = the path's own kind); a trailing separator of
// the other kind is replaced. A path that already fills its buffer is the assertion
// "len <= bufMax - 2", and the separator then takes the place of its last byte.
void ForceTrailingSeparator(char* path, int32_t bufMax, char separator);

// Removes one trailing '/' or '\\'.
void StripTrailingSeparator(char* path);

// Copies the path with every '\\' written as '/' (at most size - 1 bytes). Returns the buffer.
char* ToForwardSlashes(const char* path, char* buffer, int32_t size);

// Copies the path (at most size - 1 bytes); from its first separator on, every later separator is
// written as that first one. May run in place. Returns the buffer, null for a null buffer or a
// size of 0 or less.
char* NormalizeSeparators(const char* path, char* buffer, int32_t size);

// The path's own separator: its first '/' or '\\', '/' when it has none.
char GetSeparator(const char* path);

// First / last '/' or '\\' within maxLength bytes (the scan also stops at the terminator).
const char* FindSeparator(const char* path, size_t maxLength);
const char* FindLastSeparator(const char* path, size_t maxLength);

// The last '.' after the last separator plus offset, or the terminator when there is none;
// "" for null.
const char* FindExtensionAt(const char* path, int32_t offset);
// The extension's dot, or the terminator.
const char* FindExtension(const char* path);
// The extension without its dot, or the terminator.
const char* GetExtension(const char* path);

// True when the name holds one of * / : < > | ? " (backslash is allowed).
bool HasInvalidCharacters(const char* name);

} // namespace Kestrave::Path
