// Small functions of the POSIX file layer: time conversions, status queries and the steps of
// directory creation and locked opens.
#pragma once

#include <atomic>
#include <cstdint>

#include "System/Time/Time.h"

namespace Kestrave::File {

// Seconds between 1970-01-01 and 2000-01-01.
constexpr int64_t kUnixEpochOffsetSeconds = 946684800;

// The Timestamp of a Unix second; a second beyond the Timestamp range fails with the reason on the
// error stack and leaves *out alone.
bool UnixToTimestamp(int64_t seconds, Kestrave::Time::Timestamp* out);
// The Timestamp of a file's status time: a second beyond the Timestamp range is held at the
// range's nearest end (a file of 2300 is still the latest there is), so that a real time is never
// taken for the unknown time 0. Pushes nothing.
Kestrave::Time::Timestamp StatusTime(int64_t seconds);
// The Unix second of a Timestamp, truncated toward zero.
int64_t TimestampToUnix(Kestrave::Time::Timestamp time);
// kTypeNone, kTypeFile or kTypeDirectory by stat of the path.
int32_t StatType(const char* path);
// The text after the last '/' or '\\'; "" for a null path.
const char* FileNamePart(const char* path);
// The first ch within length bytes (the scan stops at the terminator), or null; *remaining gets
// the length left from that position.
const char* FindChar(const char* text, char ch, uint64_t length, uint64_t* remaining);
// Gives the path to the login user (only when running as the super-user).
void GiveToLoginUser(const char* path);
// Makes one folder; true when the path is a folder afterwards. With shared, a folder it makes is
// world-writable with the sticky bit (01777).
bool MakeOneDirectory(const char* path, bool shared);
// An exclusive non-blocking lock on the descriptor.
bool LockExclusive(int descriptor);

// While set, ProcessDirFast treats every entry as one whose type the file system does not
// report, the way some network and older file systems list them (for tests of that path).
extern std::atomic<bool> s_hideListedTypes;

} // namespace Kestrave::File
