// RawResponder over POSIX sockets.
#include "Support/Http/RawResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace TestSupport {

namespace {

// A socket bound to 127.0.0.1 on an ephemeral port; its port goes to *port.
int BindLoopback(int* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("RawResponder: socket: ") + strerror(errno));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, which makes the kernel pick a free one; getsockname then
    // overwrites address with the port actually given.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // close may change errno, so the cause is kept first.
        const int error = errno;
        close(fd);
        throw std::runtime_error(std::string("RawResponder: bind: ") + strerror(error));
    }
    *port = ntohs(address.sin_port);
    return fd;
}

} // namespace

// BindLoopback writes m_Port while m_Listener is being initialized, and m_Port is declared after
// it. A default value or an initializer for m_Port would run later and wipe out the port.
RawResponder::RawResponder(Mode mode, std::string reply)
    : m_Mode(mode), m_Reply(std::move(reply)), m_Listener(BindLoopback(&m_Port))
{
    if (listen(m_Listener, 16) != 0) {
        close(m_Listener);
        throw std::runtime_error(std::string("RawResponder: listen: ") + strerror(errno));
    }
    m_Thread = std::thread([this] { Run(); });
}

RawResponder::~RawResponder()
{
    // The flag has to be set before the join, or Run would never leave its loop. After the join no
    // other thread touches m_Held, so it is closed without a lock.
    m_Stopping = true;
    m_Thread.join();
    for (int fd : m_Held)
        close(fd);
    close(m_Listener);
}

std::string RawResponder::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_Port) + path;
}

int RawResponder::RefusedPort()
{
    int port = 0;
    close(BindLoopback(&port));
    return port;
}

void RawResponder::Run()
{
    while (!m_Stopping) {
        // The 20 ms limit brings the loop back to m_Stopping; a plain blocking accept would hang
        // the destructor when no client comes.
        pollfd waiting = {m_Listener, POLLIN, 0};
        if (poll(&waiting, 1, 20) <= 0)
            continue;
        const int fd = accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_Accepted;
        // Read what the client sent first, so that closing does not reset the connection
        // before the request has been taken.
        char request[4096];
        pollfd readable = {fd, POLLIN, 0};
        // A client that sends nothing is waited for at most a second and then treated by its mode
        // all the same. Connections are handled one after another, so the next one waits
        // meanwhile.
        if (poll(&readable, 1, 1000) > 0)
            (void)!recv(fd, request, sizeof request, 0);
        switch (m_Mode) {
        case Mode::CloseWithoutAnswer:
            close(fd);
            break;
        case Mode::NotHttp: {
            // The size less one leaves out the terminating null. MSG_NOSIGNAL makes a send to a
            // client that has gone fail instead of raising SIGPIPE, which would end the test
            // process.
            static const char k_Noise[] = "\x01\x02 this is no reply at all\r\n\r\n";
            (void)!send(fd, k_Noise, sizeof k_Noise - 1, MSG_NOSIGNAL);
            close(fd);
            break;
        }
        // An empty reply sends nothing, so the client sees the same as with CloseWithoutAnswer.
        case Mode::Canned:
            (void)!send(fd, m_Reply.data(), m_Reply.size(), MSG_NOSIGNAL);
            close(fd);
            break;
        case Mode::NeverAnswer:
            m_Held.push_back(fd);
            break;
        }
    }
}

} // namespace TestSupport
