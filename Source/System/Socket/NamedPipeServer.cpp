// Named pipes: the server loop. One epoll set holds the listening socket and every client; the
// loop serves one event at a time and asks IsRunning at least every 100 ms.
//
// Reads never block the loop: a client's length and message are read as far as they have
// arrived, so a request may come in any number of pieces (its 4-byte length included), and a
// client that stalls or leaves mid-message does not hold up the others.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "System/Socket/NamedPipe.h"
#include "System/Socket/NamedPipeInternal.h"

namespace System_NamedPipe {
namespace {

using Kestrave::NamedPipe::IPipeHandler;

struct Client
{
    int socket = -1;
    uint64_t expected = 0;    // bytes still expected of the current message; 0 between messages
    char lengthBytes[4] = {}; // the length prefix as far as it has arrived
    uint32_t lengthHave = 0;  // its bytes so far
    char buffer[kPartSize];   // receive buffer
};

class Server
{
public:
    explicit Server(IPipeHandler* handler) : m_Handler(handler) {}
    ~Server() { Close(); }

    int32_t Run();

private:
    enum class ReadResult
    {
        Ok,
        Again, // nothing more has arrived
        Gone,  // the client left or its socket failed
    };

    bool Open();
    void Close();
    void Fail(const char* format, int error)
    {
        m_Handler->OnError(format, m_Handler->GetName(), error);
    }
    bool Accept();
    void Serve(Client* client);
    ReadResult Read(Client* client, char* into, size_t size, size_t* got);
    void Drop(Client* client);

    IPipeHandler* m_Handler;
    std::string m_Path;
    int m_Listener = -1;
    int m_Events = -1;
    std::vector<std::unique_ptr<Client>> m_Clients;
};

bool Server::Open()
{
    const char* name = m_Handler->GetName();
    m_Path = name ? name : "";
    m_Listener = Kestrave::NamedPipe::CreateListener(name);
    if (m_Listener < 0) {
        Fail(Kestrave::NamedPipe::ERROR_CREATING_PIPE, errno);
        return false;
    }
    m_Events = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = nullptr; // the listener
    if (m_Events < 0 || epoll_ctl(m_Events, EPOLL_CTL_ADD, m_Listener, &event) != 0) {
        Fail(Kestrave::NamedPipe::ERROR_PIPE_EVENT_1, errno);
        return false;
    }
    return true;
}

// Closes every client and the listener and removes the path, however the loop ends.
void Server::Close()
{
    for (std::unique_ptr<Client>& client : m_Clients)
        close(client->socket);
    m_Clients.clear();
    if (m_Events >= 0)
        close(m_Events);
    m_Events = -1;
    if (m_Listener >= 0) {
        close(m_Listener);
        unlink(m_Path.c_str());
    }
    m_Listener = -1;
}

bool Server::Accept()
{
    int socket = accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0)
        return true; // the client gave up before it was taken: nothing to serve
    auto client = std::make_unique<Client>();
    client->socket = socket;
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = client.get();
    if (epoll_ctl(m_Events, EPOLL_CTL_ADD, socket, &event) != 0) {
        int error = errno;
        close(socket);
        Fail(Kestrave::NamedPipe::ERROR_PIPE_EVENT_3, error);
        return false;
    }
    m_Clients.push_back(std::move(client));
    return true;
}

Server::ReadResult Server::Read(Client* client, char* into, size_t size, size_t* got)
{
    ssize_t n = recv(client->socket, into, size, MSG_DONTWAIT);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return ReadResult::Ok;
    }
    if (n == 0)
        return ReadResult::Gone;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return ReadResult::Again;
    // A failed socket stays readable; left in the set it would be reported again and again.
    return ReadResult::Gone;
}

void Server::Drop(Client* client)
{
    epoll_ctl(m_Events, EPOLL_CTL_DEL, client->socket, nullptr);
    close(client->socket);
    for (auto it = m_Clients.begin(); it != m_Clients.end(); ++it) {
        if (it->get() == client) {
            m_Clients.erase(it);
            return;
        }
    }
}

void Server::Serve(Client* client)
{
    size_t got = 0;
    if (client->expected == 0) {
        ReadResult result =
            Read(client, client->lengthBytes + client->lengthHave, 4 - client->lengthHave, &got);
        if (result == ReadResult::Gone) {
            Drop(client);
            return;
        }
        if (result == ReadResult::Again)
            return;
        client->lengthHave += static_cast<uint32_t>(got);
        if (client->lengthHave < 4)
            return;
        uint32_t length;
        std::memcpy(&length, client->lengthBytes, sizeof(length));
        client->lengthHave = 0;
        client->expected = length;
        if (length == 0)
            return;
    }

    size_t size = client->expected < static_cast<uint64_t>(kPartSize)
                      ? static_cast<size_t>(client->expected)
                      : static_cast<size_t>(kPartSize);
    ReadResult result = Read(client, client->buffer, size, &got);
    if (result == ReadResult::Gone) {
        Drop(client); // left mid-message: no reply
        return;
    }
    if (result == ReadResult::Again)
        return;
    client->expected -= got;
    bool last = client->expected == 0;
    m_Handler->OnData(client->buffer, static_cast<int64_t>(got), last);
    if (!last)
        return;

    std::string reply;
    m_Handler->ComposeMessage(&reply);
    if (!SendMessage(client->socket, reply))
        Fail(Kestrave::NamedPipe::ERROR_WRITING_PIPE, errno);
}

int32_t Server::Run()
{
    if (!Open())
        return -1;
    while (m_Handler->IsRunning()) {
        epoll_event event;
        int count = epoll_wait(m_Events, &event, 1, kWaitMs);
        if (count == 0)
            continue;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            Fail(Kestrave::NamedPipe::ERROR_PIPE_EVENT_2, errno);
            return -1;
        }
        if (!event.data.ptr) {
            if (!Accept())
                return -1;
            continue;
        }
        Serve(static_cast<Client*>(event.data.ptr));
    }
    return 0;
}

} // namespace

int32_t ServerLoop(IPipeHandler* handler)
{
    if (!handler)
        return -1;
    Server server(handler);
    return server.Run();
}

} // namespace System_NamedPipe
