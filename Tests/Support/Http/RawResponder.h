// Test helper: a TCP listener on 127.0.0.1 (an ephemeral port) that misbehaves on purpose for
// every connection it accepts: it closes without an answer, sends bytes that are no HTTP, or
// keeps the connection open and never answers, or sends a canned reply. RefusedPort gives a port
// that nothing listens on.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

class RawResponder
{
public:
    // Canned: sends the reply text given to the constructor, then closes.
    enum class Mode
    {
        CloseWithoutAnswer,
        NotHttp,
        NeverAnswer,
        Canned
    };

    // Listens before it returns; throws std::runtime_error when it cannot.
    explicit RawResponder(Mode mode, std::string reply = "");
    ~RawResponder();
    RawResponder(const RawResponder&) = delete;
    RawResponder& operator=(const RawResponder&) = delete;

    int Port() const { return m_Port; }
    std::string Url(const std::string& path = "/") const;
    int Accepted() const { return m_Accepted; }

    // A port that was bound on 127.0.0.1 and released again: a connection to it is refused.
    static int RefusedPort();

private:
    void Run();

    Mode m_Mode;
    std::string m_Reply;
    int m_Listener;
    int m_Port;
    std::atomic<bool> m_Stopping{false};
    std::atomic<int> m_Accepted{0};
    std::vector<int> m_Held; // NeverAnswer connections, closed at the end
    std::thread m_Thread;
};

} // namespace TestSupport
