// Named pipes: the listening socket, addresses, framed sends and the two thread starts.
#include "System/Socket/NamedPipe.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "System/Socket/NamedPipeInternal.h"

namespace System_NamedPipe {
namespace {

// Sets up the ends of a local pipe and runs ServerLoop or ClientLoop on a new thread. The start
// functions pass the handler as the thread parameter, and the thread entries cast it back for the
// loop. Both loops use MakeAddress and SendMessage, directly or through CreateListener, so
// addresses and framing agree on the two sides. The handler stays the caller's and must outlive
// the loop that uses it.
uint32_t ServerThread(void* parameter)
{
    return static_cast<uint32_t>(
        ServerLoop(static_cast<Kestrave::NamedPipe::IPipeHandler*>(parameter)));
}

uint32_t ClientThread(void* parameter)
{
    return static_cast<uint32_t>(
        ClientLoop(static_cast<Kestrave::NamedPipe::IPipeHandler*>(parameter)));
}

constexpr const char* kServerThreadName = "NamedPipe Server Thread";
constexpr const char* kClientThreadName = "NamedPipe Client Thread";

} // namespace

bool MakeAddress(const char* path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    size_t length = path ? std::strlen(path) : 0;
    // The terminator needs a byte too: with a 108-byte sun_path, 107 characters fit and 108 are
    // refused.
    if (length == 0 || length >= sizeof(address->sun_path)) {
        errno = length == 0 ? EINVAL : ENAMETOOLONG;
        return false;
    }
    std::memcpy(address->sun_path, path, length + 1);
    return true;
}

bool SendMessage(int socket, const std::string& message)
{
    if (message.size() > UINT32_MAX) {
        errno = EMSGSIZE;
        return false;
    }
    uint32_t length = static_cast<uint32_t>(message.size());
    // Length and text go out as one frame: a 5-byte message gives 9 bytes, and an empty one still
    // sends its 4-byte length.
    std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
    frame += message;
    size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t n = send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            // A signal that interrupts the call before any byte is taken is no failure; sent is
            // unchanged, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace System_NamedPipe

namespace Kestrave::NamedPipe {

using namespace System_NamedPipe;

int32_t CreateListener(const char* path)
{
    sockaddr_un address;
    if (!MakeAddress(path, &address))
        return -1;
    // A socket file left by an earlier server is replaced; any other file is not ours to remove.
    struct stat info;
    // lstat does not follow links, so a symbolic link to a socket stays in place and bind then
    // fails.
    if (lstat(path, &info) == 0 && S_ISSOCK(info.st_mode))
        unlink(path);

    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return -1;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 5) != 0) {
        // close may change errno, which the server loop reports to its handler as the cause.
        int error = errno;
        close(listener);
        errno = error;
        return -1;
    }
    return listener;
}

bool StartServer(IPipeHandler* handler)
{
    if (!handler)
        return false;
    return Thread::CreateDetached(&ServerThread, handler, kServerThreadName);
}

bool StartServer(IPipeHandler* handler, Thread::ThreadRecord** out)
{
    // Cleared before the handler check, so a refused call leaves no old record pointer with the
    // caller.
    if (out)
        *out = nullptr;
    if (!handler)
        return false;
    return Thread::Create(&ServerThread, handler, out, kServerThreadName, 0, 0);
}

bool StartClient(IPipeHandler* handler)
{
    if (!handler)
        return false;
    return Thread::CreateDetached(&ClientThread, handler, kClientThreadName);
}

} // namespace Kestrave::NamedPipe
