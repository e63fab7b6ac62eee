// Internals shared by the named-pipe source files: socket addresses and framed sends.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <string>

namespace System_NamedPipe {

// Longest receive or reply part.
constexpr int64_t kPartSize = 16384;
// Longest wait for an event before IsRunning is asked again.
constexpr int kWaitMs = 100;

// Fills a Unix-domain address with the path; false (errno ENAMETOOLONG) when the path and its
// terminator do not fit, since a cut path would name another socket.
bool MakeAddress(const char* path, sockaddr_un* address);
// Sends the 4-byte length and the message, repeating partial sends; never raises SIGPIPE. False
// with errno set on failure.
bool SendMessage(int socket, const std::string& message);

} // namespace System_NamedPipe
