// Test helper: an HTTP server on the loopback interface that either serves one fixed body to
// every request or accepts connections and never answers them. It stops by itself after a minute
// and after a few connections.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace TestProxy {

class LoopbackServer
{
public:
    enum class Mode
    {
        Serve,       // answers every request with "200 OK" and the body
        NeverAnswer, // accepts, reads nothing, answers nothing, holds the connection
    };

    LoopbackServer(Mode mode, std::string body);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return m_port; }
    // Requests served so far (Serve mode).
    int Served() const { return m_served; }
    // Closes the held connections and the listener; joins the server thread.
    void Stop();

private:
    void Run();
    void Answer(int connection);

    Mode m_mode;
    std::string m_body;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_served{0};
    std::vector<int> m_held;
    std::thread m_thread;
};

} // namespace TestProxy
