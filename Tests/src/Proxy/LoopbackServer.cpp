// Test helper: the loopback HTTP server of the proxy tests; see LoopbackServer.h.
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace TestProxy {
namespace {

constexpr int kMaxConnections = 16;
constexpr auto kLifetime = std::chrono::seconds(60);

void SendAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

} // namespace

LoopbackServer::LoopbackServer(Mode mode, std::string body) : m_mode(mode), m_body(std::move(body))
{
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listener, 8) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("loopback server set-up failed");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread(&LoopbackServer::Run, this);
}

LoopbackServer::~LoopbackServer()
{
    Stop();
}

void LoopbackServer::Stop()
{
    if (m_thread.joinable()) {
        const char byte = 1;
        (void)!write(m_wake[1], &byte, 1);
        m_thread.join();
    }
    for (int fd : m_held)
        close(fd);
    m_held.clear();
    for (int* fd : {&m_listener, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void LoopbackServer::Run()
{
    const auto end = std::chrono::steady_clock::now() + kLifetime;
    int connections = 0;
    while (connections < kMaxConnections && std::chrono::steady_clock::now() < end) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0 || (fds[1].revents & POLLIN))
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        ++connections;
        if (m_mode == Mode::NeverAnswer) {
            m_held.push_back(connection);
            continue;
        }
        Answer(connection);
        close(connection);
    }
}

void LoopbackServer::Answer(int connection)
{
    // Reads the request head (bounded in size and time), then sends the whole answer.
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd fd = {connection, POLLIN, 0};
        if (poll(&fd, 1, 5000) <= 0)
            return;
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<size_t>(n));
    }
    SendAll(connection, "HTTP/1.1 200 OK\r\n"
                        "Content-Type: application/x-ns-proxy-autoconfig\r\n"
                        "Content-Length: " +
                            std::to_string(m_body.size()) +
                            "\r\n"
                            "Connection: close\r\n\r\n" +
                            m_body);
    m_served.fetch_add(1);
}

} // namespace TestProxy
