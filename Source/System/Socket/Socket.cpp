// TCP sockets: creation with buffer sizes, connecting, listening, accepting, modes and errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "System/Socket/Socket.h"

namespace Kestrave::Socket {
namespace {

// Wraps IPv4 TCP socket calls and keeps the latest failure code in one value shared by all
// threads, so a later failure elsewhere replaces it. Connect resolves the host and hands over to
// ConnectAddress, which, like Listen, starts from Create and sets mode and address before the
// system call. When a step after creation fails, Fail closes the socket and then records the code.
// Close preserves errno, so the system's own reason can still be read or translated afterwards.
std::atomic<int32_t> s_LastError{0};

bool SetMode(int fd, bool nonBlocking)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    // The other status flags are kept, and the second fcntl runs only when the mode really
    // changes.
    int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

void ApplyBufferSize(int fd, int option, int32_t size)
{
    if (size == -1)
        return;
    // A size of 0 asks for 16384; if the kernel already reports 32768, the buffer is as wanted and
    // nothing is set.
    int wanted = size == 0 ? DEFAULT_BUFFER_SIZE : size;
    int current = 0;
    socklen_t length = sizeof current;
    // The kernel keeps (and reports) twice the size it is given.
    if (getsockopt(fd, SOL_SOCKET, option, &current, &length) == 0 &&
        static_cast<int64_t>(current) == 2 * static_cast<int64_t>(wanted))
        return;
    // The result is not checked: if the size is refused, the socket goes on with the buffer it
    // had.
    setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted);
}

// Closes the socket and then records the code, so that the close cannot overwrite it.
bool Fail(int32_t* socket, int32_t code)
{
    Close(socket);
    SetLastError(code);
    return false;
}

} // namespace

int32_t GetLastError()
{
    return s_LastError.load(std::memory_order_relaxed);
}

void SetLastError(int32_t code)
{
    s_LastError.store(code, std::memory_order_relaxed);
}

int32_t GetErrno()
{
    return errno;
}

void SetErrno(int32_t error)
{
    errno = error;
}

// A code is translated only for the operation where it means waiting: EAGAIN becomes 9001 for a
// send or receive but passes unchanged for a connect.
int32_t TranslateErrorCode(int32_t error, int32_t operation)
{
    if (operation == OPERATION_CONNECT && error == EINPROGRESS)
        return ERROR_IN_PROGRESS;
    if ((operation == OPERATION_SEND || operation == OPERATION_RECEIVE) &&
        (error == EWOULDBLOCK || error == EAGAIN))
        return ERROR_WOULD_BLOCK;
    return error;
}

// Call this right after the failed operation, before another call can change errno.
int32_t TranslateError(int32_t operation)
{
    return TranslateErrorCode(errno, operation);
}

bool SetNonBlocking(int32_t socket)
{
    if (SetMode(socket, true))
        return true;
    SetLastError(ERROR_SET_NONBLOCKING);
    return false;
}

bool SetBlocking(int32_t socket)
{
    if (SetMode(socket, false))
        return true;
    SetLastError(ERROR_SET_BLOCKING);
    return false;
}

// On success the caller owns the descriptor, which starts in blocking mode; when the system
// refuses a socket, *socket becomes -1.
bool Create(int32_t* socket, int32_t receiveBuffer, int32_t sendBuffer)
{
    if (!socket)
        return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        *socket = -1;
        SetLastError(ERROR_CREATE);
        return false;
    }
    ApplyBufferSize(fd, SO_RCVBUF, receiveBuffer);
    ApplyBufferSize(fd, SO_SNDBUF, sendBuffer);
    *socket = fd;
    return true;
}

bool Close(int32_t* socket)
{
    if (!socket || *socket == -1)
        return true;
    // fcntl and close may change errno, and callers on a failure path still need the original
    // reason.
    int saved = errno;
    // SetMode is used rather than SetBlocking, which would record a code of its own if it failed.
    SetMode(*socket, false);
    close(*socket);
    *socket = -1;
    errno = saved;
    return true;
}

bool ConnectAddress(sockaddr_in* address, int32_t* socket, int32_t receiveBuffer,
                    int32_t sendBuffer, bool blocking)
{
    if (!address || !socket)
        return false;
    address->sin_family = AF_INET;
    if (!Create(socket, receiveBuffer, sendBuffer))
        return false;
    if (!(blocking ? SetBlocking(*socket) : SetNonBlocking(*socket))) {
        int32_t code = GetLastError();
        return Fail(socket, code);
    }
    if (connect(*socket, reinterpret_cast<sockaddr*>(address), sizeof *address) == 0)
        return true;
    // A connect in progress also returns false but records no code, so the caller tells it from a
    // failure by *socket not being -1. Once the socket is writable, GetPendingError gives the
    // outcome.
    if (errno != EINPROGRESS)
        Fail(socket, ERROR_CONNECT);
    return false;
}

bool Connect(const char* host, int32_t port, int32_t* socket, int32_t receiveBuffer,
             int32_t sendBuffer, bool blocking)
{
    if (!socket)
        return false;
    sockaddr_in list[64];
    int32_t count = 64;
    // A failed lookup closes whatever *socket holds on entry, so it must be -1 or a descriptor the
    // caller is ready to lose.
    if (!GetHostAddresses(host, list, &count))
        return Fail(socket, ERROR_RESOLVE);
    // Only the first address is tried; as the list is shuffled, repeated calls can reach different
    // addresses of the same host.
    sockaddr_in address = list[0];
    address.sin_port = htons(static_cast<uint16_t>(port));
    return ConnectAddress(&address, socket, receiveBuffer, sendBuffer, blocking);
}

bool Listen(int32_t port, int32_t* socket, bool reuseAddress, int32_t backlog,
            int32_t receiveBuffer, int32_t sendBuffer, bool loopbackOnly, bool nonBlocking)
{
    if (!socket || !Create(socket, receiveBuffer, sendBuffer))
        return false;
    int one = 1;
    // This has to come before bind, which is where a conflict over the address is decided.
    if (reuseAddress && setsockopt(*socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return Fail(socket, ERROR_REUSEADDR);
    if (nonBlocking && !SetNonBlocking(*socket))
        return Fail(socket, ERROR_SET_NONBLOCKING);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Loopback takes connections from this machine only, while INADDR_ANY listens on every local
    // IPv4 address.
    address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(*socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Fail(socket, ERROR_BIND);
    if (listen(*socket, backlog) != 0)
        return Fail(socket, ERROR_LISTEN);
    return true;
}

// On failure *socket keeps its old value, unlike in Create. The accepted socket is blocking even
// when the listener is not, since Linux does not pass that mode on and accept4 is not asked for
// it.
bool Accept(int32_t listener, int32_t* socket, sockaddr_in* from)
{
    if (!socket)
        return false;
    socklen_t length = sizeof(sockaddr_in);
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(from), from ? &length : nullptr,
                     SOCK_CLOEXEC);
    if (fd < 0) {
        SetLastError(ERROR_ACCEPT);
        return false;
    }
    *socket = fd;
    return true;
}

int32_t GetPendingError(int32_t socket, int32_t events)
{
    if (!(events & 0x3))
        return 0;
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a pending error is reported once; a second call returns
    // 1 unless a new error has come up.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0)
        return 1;
    errno = error;
    return -1;
}

} // namespace Kestrave::Socket
