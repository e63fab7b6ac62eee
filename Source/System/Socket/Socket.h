// Thin functions over TCP sockets: host-address lookup with a shuffled IPv4 list, making sockets
// with buffer sizes, connecting, listening, accepting, blocking modes and waiting on several
// sockets at once.
//
// Failures leave a code (8000-8009 below) in one process-wide last-socket-error value. Linux has no
// per-socket switch against SIGPIPE: callers send with MSG_NOSIGNAL.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrave::Socket {

// Last-socket-error codes.
constexpr int32_t ERROR_CREATE = 8000;
constexpr int32_t ERROR_SET_NONBLOCKING = 8001;
constexpr int32_t ERROR_SET_BLOCKING = 8002;
constexpr int32_t ERROR_NOSIGPIPE = 8003;
constexpr int32_t ERROR_RESOLVE = 8004;
constexpr int32_t ERROR_REUSEADDR = 8005;
constexpr int32_t ERROR_ACCEPT = 8006;
constexpr int32_t ERROR_BIND = 8007;
constexpr int32_t ERROR_LISTEN = 8008;
constexpr int32_t ERROR_CONNECT = 8009;

// Operation codes of TranslateError and the translated system errors.
constexpr int32_t OPERATION_CONNECT = 7000;
constexpr int32_t OPERATION_SEND = 7001;
constexpr int32_t OPERATION_RECEIVE = 7002;
constexpr int32_t ERROR_IN_PROGRESS = 9000;
constexpr int32_t ERROR_WOULD_BLOCK = 9001;

// Buffer sizes: -1 leaves the system's size, 0 means DEFAULT_BUFFER_SIZE.
constexpr int32_t DEFAULT_BUFFER_SIZE = 0x4000;

// Resolves the host (null: this machine) into at most *count IPv4 addresses, sorted and then
// shuffled; *count becomes the number stored. False when the name does not resolve (count
// untouched), when it has no address (*count = 0) and for a null list or a count below 1.
bool GetHostAddresses(const char* host, sockaddr_in* list, int32_t* count);
// The first address of the shuffled list.
bool ResolveHost(const char* host, in_addr* out);
// Appends every IPv4 address of the host as dotted text.
bool ResolveHostNames(const char* host, std::vector<std::string>* out);
// Orders two addresses as host-order numbers: -1, 0 or 1.
int32_t CompareAddresses(const sockaddr_in* a, const sockaddr_in* b);
// low + rand() % (high - low); low when high is not above low.
int32_t RandomInRange(int32_t low, int32_t high);

bool Create(int32_t* socket, int32_t receiveBuffer, int32_t sendBuffer);
bool Connect(const char* host, int32_t port, int32_t* socket, int32_t receiveBuffer,
             int32_t sendBuffer, bool blocking);
// True when connected at once. A non-blocking connect in progress answers false with the socket
// open; any other failure closes the socket and sets ERROR_CONNECT.
bool ConnectAddress(sockaddr_in* address, int32_t* socket, int32_t receiveBuffer,
                    int32_t sendBuffer, bool blocking);
bool Listen(int32_t port, int32_t* socket, bool reuseAddress, int32_t backlog,
            int32_t receiveBuffer, int32_t sendBuffer, bool loopbackOnly, bool nonBlocking);
bool Accept(int32_t listener, int32_t* socket, sockaddr_in* from);
// Back to blocking mode, closed and set to -1, errno kept; nothing for -1. True.
bool Close(int32_t* socket);
bool SetNonBlocking(int32_t socket);
bool SetBlocking(int32_t socket);

// 0 when events has neither bit 0x1 nor 0x2; else 1 without a pending error, or -1 with errno set
// to it.
int32_t GetPendingError(int32_t socket, int32_t events);

// Waits until one of the sockets is readable or writable or the time-out passes (negative: no
// time-out). Each result is 1 readable, 2 writable, 3 both, 0 neither; *count becomes the number of
// ready sockets (0 on error). True when any is ready.
bool SelectMany(const int32_t* sockets, int32_t* results, int32_t* count,
                int64_t timeoutMicroseconds);
// Lists end with -1 (either may be null); each is compacted in place to its ready sockets.
bool SelectLists(int32_t* readList, int32_t* writeList, int64_t timeoutMicroseconds);
// The n sockets after n (-1 skipped) go into both sets; false at once when none is valid or one is
// at or above FD_SETSIZE. The sets are left with the ready sockets.
bool SelectAny(fd_set* read, fd_set* write, int64_t timeoutMicroseconds, int32_t n, ...);

int32_t GetLastError();
void SetLastError(int32_t code);
int32_t GetErrno();
void SetErrno(int32_t error);
int32_t TranslateError(int32_t operation);
int32_t TranslateErrorCode(int32_t error, int32_t operation);

} // namespace Kestrave::Socket

namespace System_Socket {

// Sorts the addresses and shuffles them with numbers from the draw function: with n addresses left
// and j the next position, r = draw(); when r % n is not 0, entries j and j + r % n swap.
void SortAndShuffle(sockaddr_in* list, int32_t count, uint32_t (*draw)(void* state), void* state);

// The lookup's own generator (process-wide, lock-free), seeded once from the tick clock.
uint32_t DrawRandom(void* unused);

} // namespace System_Socket
