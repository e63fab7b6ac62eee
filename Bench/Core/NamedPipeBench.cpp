// One framed request and its reply through a named-pipe server, against the same exchange with
// a bare Unix-socket echo thread (blocking reads and writes, no event loop). The benchmark thread
// is the client in both.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "System/Socket/NamedPipe.h"
#include "System/Thread/Thread.h"

namespace {

// Measures a request and reply over a Unix socket, with the benchmark thread as the client and a
// second thread as the server. Both servers speak the same framing, a 4-byte length followed by
// the payload, so RoundTrip serves both benchmarks. Each benchmark connects before its timed loop.
// Afterwards it closes the client and then joins the server.
constexpr const char kRequest[] = "ping";

// The process id keeps concurrent runs apart, and the name keeps the two benchmarks of one run
// apart.
std::string SocketPath(const char* name)
{
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrave-bench-" + name + "-" +
           std::to_string(getpid());
}

// A stream socket may deliver fewer bytes than asked for, so this reads on until size bytes are
// there. A closed connection or an error returns false, even after part of the data has arrived.
bool ReadExactly(int socket, void* into, size_t size)
{
    char* bytes = static_cast<char*>(into);
    size_t have = 0;
    while (have < size) {
        ssize_t n = recv(socket, bytes + have, size - have, 0);
        if (n <= 0)
            return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

// Header and payload go out in one send, the length in host byte order. The 64-byte frame leaves
// room for at most 60 bytes of data; "ping" makes a frame of 8. A short send counts as failure,
// and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
bool SendFrame(int socket, const char* data, uint32_t length)
{
    char frame[64];
    std::memcpy(frame, &length, sizeof(length));
    std::memcpy(frame + sizeof(length), data, length);
    return send(socket, frame, sizeof(length) + length, MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sizeof(length) + length);
}

// One round trip: the request out, the framed reply back.
bool RoundTrip(int socket)
{
    // The subtraction drops the terminating null, so the payload is 4 bytes.
    if (!SendFrame(socket, kRequest, sizeof(kRequest) - 1))
        return false;
    uint32_t length = 0;
    char reply[64];
    // The length is checked before the payload is read, as it comes from the peer and must fit in
    // reply. The content is not compared.
    return ReadExactly(socket, &length, sizeof(length)) && length <= sizeof(reply) &&
           ReadExactly(socket, reply, length);
}

int ConnectTo(const std::string& path)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // The pipe server starts on its own thread and may not be listening yet, so the connection is
    // retried for about two seconds, 1 ms apart.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            return s;
        usleep(1000);
    }
    close(s);
    return -1;
}

class PongHandler : public Kestrave::NamedPipe::IPipeHandler
{
public:
    explicit PongHandler(std::string path) : m_Path(std::move(path)) {}
    void OnData(const char*, int64_t, bool) override {}
    void ComposeMessage(std::string* out) override { out->assign("pong"); }
    bool IsRunning() override { return running.load(); }
    const char* GetName() override { return m_Path.c_str(); }
    void OnError(const char*, const char*, int32_t) override {}
    // Atomic because the benchmark thread clears it while the server may be asking IsRunning.
    std::atomic<bool> running{true};

private:
    std::string m_Path;
};

void BM_Pipe_NamedPipeRoundTrip(benchmark::State& state)
{
    PongHandler handler(SocketPath("pipe"));
    Kestrave::Thread::ThreadRecord* server = nullptr;
    Kestrave::NamedPipe::StartServer(&handler, &server);
    // The handler's name is also the socket path the client connects to.
    int client = ConnectTo(handler.GetName());
    if (client < 0)
        state.SkipWithError("cannot connect");
    for (auto _ : state) {
        if (client < 0 || !RoundTrip(client)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    if (client >= 0)
        close(client);
    // The flag has to be cleared before the join, and the join has to finish before handler goes
    // out of scope, because the server holds a pointer to it.
    handler.running = false;
    Kestrave::Thread::Join(server);
    Kestrave::Thread::Release(server);
}
BENCHMARK(BM_Pipe_NamedPipeRoundTrip);

void BM_Pipe_RawUnixSocketPingPong(benchmark::State& state)
{
    std::string path = SocketPath("raw");
    // A socket file left at this path would make bind fail.
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // Listening starts before the thread does, so the client can connect even if accept has not
    // been reached yet.
    listen(listener, 5);
    std::thread echo([listener] {
        int peer = accept(listener, nullptr, nullptr);
        char request[64];
        uint32_t length = 0;
        // Closing the client makes the next read fail, which ends this loop.
        while (ReadExactly(peer, &length, sizeof(length)) && length <= sizeof(request) &&
               ReadExactly(peer, request, length)) {
            if (!SendFrame(peer, "pong", 4))
                break;
        }
        close(peer);
    });
    int client = ConnectTo(path);
    for (auto _ : state) {
        if (client < 0 || !RoundTrip(client)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    if (client >= 0)
        close(client);
    // The client is closed first, since the echo thread would otherwise stay blocked in recv and
    // the join would not return.
    echo.join();
    close(listener);
    unlink(path.c_str());
}
BENCHMARK(BM_Pipe_RawUnixSocketPingPong);

} // namespace
