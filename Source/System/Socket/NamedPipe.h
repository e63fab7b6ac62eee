// Named pipes: a local request and reply channel between two processes over a Unix-domain
// stream socket whose path is the pipe's name.
//
// A server thread ("NamedPipe Server Thread") listens on the path, accepts any number of clients
// and answers each complete request with one reply; a client thread ("NamedPipe Client Thread")
// connects, sends the messages its owner composes and hands the replies back. Each side is driven
// by an IPipeHandler of its owner, which it calls only from its own thread; both check IsRunning
// at least every 100 ms and stop cleanly when it answers false.
//
// Wire format, both ways: a 4-byte length (unsigned, this machine's byte order), then that many
// bytes. A length of 0 carries no message.
#pragma once

#include <cstdint>
#include <string>

#include "System/Thread/Thread.h"

namespace Kestrave::NamedPipe {

class IPipeHandler
{
public:
    virtual ~IPipeHandler() = default;
    // A part of a received message; `last` is true for its final part.
    virtual void OnData(const char* data, int64_t length, bool last) = 0;
    // Fills the next message to send: the server's reply after a complete request, the client's
    // next request.
    virtual void ComposeMessage(std::string* out) = 0;
    // The pipe's thread goes on while this answers true.
    virtual bool IsRunning() = 0;
    // The socket path.
    virtual const char* GetName() = 0;
    // A failure: one of the formats below, the pipe's name and errno.
    virtual void OnError(const char* format, const char* name, int32_t error) = 0;
};

// Failure formats handed to OnError.
constexpr const char* ERROR_CREATING_PIPE = "Error creating pipe (%s). Errno: %d\n";
constexpr const char* ERROR_PIPE_EVENT_1 = "Error with pipe (%s) event (1). Errno: %d\n";
constexpr const char* ERROR_PIPE_EVENT_2 = "Error with pipe (%s) event (2). Errno: %d\n";
constexpr const char* ERROR_PIPE_EVENT_3 = "Error with pipe (%s) event (3). Errno: %d\n";
constexpr const char* ERROR_WRITING_PIPE = "Error writing to pipe (%s). Errno: %d\n";
constexpr const char* ERROR_CREATING_SOCKET =
    "Error creating domain socket for pipe (%s). Errno: %d\n";
constexpr const char* ERROR_CONNECTING_PIPE = "Error connecting pipe (%s). Errno: %d\n";
constexpr const char* ERROR_PIPE_DISCONNECTED = "Pipe (%s) disconnected. Errno: %d\n";

// Starts the server loop on a new detached thread; false when the thread cannot be made.
bool StartServer(IPipeHandler* handler);
// The same, keeping the thread's record for the caller (its exit code is the loop's result:
// 0 when stopped by the handler, -1 after an error).
bool StartServer(IPipeHandler* handler, Thread::ThreadRecord** out);
// Starts the client loop on a new detached thread.
bool StartClient(IPipeHandler* handler);

// A Unix-domain stream socket bound to the path and listening with a backlog of 5. An existing
// socket file at the path is replaced; any other file is left alone (and the bind fails). -1 on
// any failure, also for a path longer than a socket address holds.
int32_t CreateListener(const char* path);

} // namespace Kestrave::NamedPipe

namespace System_NamedPipe {

// The loops behind the two threads: 0 when stopped by the handler, -1 after an error.
int32_t ServerLoop(Kestrave::NamedPipe::IPipeHandler* handler);
int32_t ClientLoop(Kestrave::NamedPipe::IPipeHandler* handler);

} // namespace System_NamedPipe
