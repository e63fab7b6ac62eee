// Named pipes: the client loop. It sends each message its handler composes and hands the reply
// back in parts; every wait for the reply asks IsRunning at least every 100 ms, so the client
// also stops cleanly while a reply is outstanding.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "System/Socket/NamedPipe.h"
#include "System/Socket/NamedPipeInternal.h"

namespace System_NamedPipe {
namespace {

using Kestrave::NamedPipe::IPipeHandler;

enum class Received
{
    Data,    // bytes were read
    Stopped, // IsRunning answered false while waiting
    Closed,  // the server closed the connection
    Failed,  // the read failed
};

// Waits for bytes and reads at most size of them.
Received ReceiveSome(IPipeHandler* handler, int socket, char* into, size_t size, size_t* got)
{
    for (;;) {
        pollfd wait = {socket, POLLIN, 0};
        int ready = poll(&wait, 1, kWaitMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            if (!handler->IsRunning())
                return Received::Stopped;
            continue;
        }
        ssize_t n = recv(socket, into, size, 0);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return Received::Data;
        }
        if (n == 0)
            return Received::Closed;
        if (errno == EINTR || errno == EAGAIN)
            continue;
        return Received::Failed;
    }
}

class Client
{
public:
    explicit Client(IPipeHandler* handler) : m_Handler(handler) {}
    ~Client()
    {
        if (m_Socket >= 0)
            close(m_Socket);
    }
    int32_t Run();

private:
    void Fail(const char* format, int error)
    {
        m_Handler->OnError(format, m_Handler->GetName(), error);
    }

    IPipeHandler* m_Handler;
    int m_Socket = -1;
    char m_Buffer[kPartSize];
};

int32_t Client::Run()
{
    m_Socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Socket < 0) {
        Fail(Kestrave::NamedPipe::ERROR_CREATING_SOCKET, errno);
        return -1;
    }
    sockaddr_un address;
    if (!MakeAddress(m_Handler->GetName(), &address) ||
        connect(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        Fail(Kestrave::NamedPipe::ERROR_CONNECTING_PIPE, errno);
        return -1;
    }

    while (m_Handler->IsRunning()) {
        std::string message;
        m_Handler->ComposeMessage(&message);
        if (!SendMessage(m_Socket, message)) {
            Fail(Kestrave::NamedPipe::ERROR_WRITING_PIPE, errno);
            return -1;
        }

        // The reply's length, as far as it arrives in pieces.
        char lengthBytes[4];
        size_t have = 0;
        bool startOver = false;
        while (have < sizeof(lengthBytes)) {
            size_t got = 0;
            Received received = ReceiveSome(m_Handler, m_Socket, lengthBytes + have,
                                            sizeof(lengthBytes) - have, &got);
            if (received == Received::Stopped)
                return 0;
            if (received == Received::Closed) {
                Fail(Kestrave::NamedPipe::ERROR_PIPE_DISCONNECTED, errno);
                return -1;
            }
            if (received == Received::Failed) {
                startOver = true;
                break;
            }
            have += got;
        }
        if (startOver)
            continue;

        uint32_t length;
        std::memcpy(&length, lengthBytes, sizeof(length));
        uint64_t expected = length;
        while (expected > 0) {
            size_t size = expected < static_cast<uint64_t>(kPartSize)
                              ? static_cast<size_t>(expected)
                              : static_cast<size_t>(kPartSize);
            size_t got = 0;
            Received received = ReceiveSome(m_Handler, m_Socket, m_Buffer, size, &got);
            if (received == Received::Stopped)
                return 0;
            if (received != Received::Data) {
                // A closed or failed connection: the rest of the reply will not come.
                Fail(Kestrave::NamedPipe::ERROR_PIPE_DISCONNECTED, errno);
                return -1;
            }
            expected -= got;
            m_Handler->OnData(m_Buffer, static_cast<int64_t>(got), expected == 0);
        }
    }
    return 0;
}

} // namespace

int32_t ClientLoop(IPipeHandler* handler)
{
    if (!handler)
        return -1;
    Client client(handler);
    return client.Run();
}

} // namespace System_NamedPipe
