// Named pipes: framing of requests that arrive in pieces, replies, clients that leave, the
// listening path (stale sockets, regular files, long paths, removal at stop), the client loop and
// its failures, and replies to a peer that has gone (no SIGPIPE).
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "System/Socket/NamedPipe.h"
#include "System/Thread/Thread.h"

namespace {

namespace NamedPipe = Kestrave::NamedPipe;
namespace Thread = Kestrave::Thread;
using TestSupport::TempFolder;
using TestSupport::WaitFor;

// How long a test polls for a condition before it gives up.
constexpr std::chrono::seconds kPatience(20);

bool IsSocket(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

struct Part
{
    std::string data;
    bool last;
};

struct Error
{
    std::string format;
    std::string name;
    int32_t error;
};

// Records what the pipe hands over; shared by server and client tests.
class RecordingHandler : public NamedPipe::IPipeHandler
{
public:
    explicit RecordingHandler(std::string path) : m_Path(std::move(path)) {}

    void OnData(const char* data, int64_t length, bool last) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        m_Parts.push_back({std::string(data, static_cast<size_t>(length)), last});
        m_Current.append(data, static_cast<size_t>(length));
        if (last) {
            m_Messages.push_back(m_Current);
            m_Current.clear();
        }
    }
    void ComposeMessage(std::string* out) override
    {
        composing = true;
        while (holdReply.load())
            usleep(500);
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        ++m_Composed;
        *out = Reply(m_Composed);
    }
    bool IsRunning() override
    {
        threadName = Thread::GetName(nullptr);
        return running.load();
    }
    const char* GetName() override { return m_Path.c_str(); }
    void OnError(const char* format, const char* name, int32_t error) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        m_Errors.push_back({format, name ? name : "", error});
    }

    // The n-th composed message (from 1).
    virtual std::string Reply(int n) { return "reply-" + std::to_string(n); }

    std::vector<Part> Parts()
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        return m_Parts;
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        return m_Messages;
    }
    std::vector<Error> Errors()
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        return m_Errors;
    }
    int Composed()
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        return m_Composed;
    }

    std::atomic<bool> running{true};
    std::atomic<bool> holdReply{false};
    std::atomic<bool> composing{false};
    std::string threadName;

protected:
    std::string m_Path;
    std::recursive_mutex m_Mutex;
    std::vector<Part> m_Parts;
    std::vector<std::string> m_Messages;
    std::string m_Current;
    std::vector<Error> m_Errors;
    int m_Composed = 0;
};

// A client written by hand, so that a test controls every byte and every pause.
class RawClient
{
public:
    explicit RawClient(const std::string& path)
    {
        m_Socket = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        connected = connect(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient() { Close(); }
    void Close()
    {
        if (m_Socket >= 0)
            close(m_Socket);
        m_Socket = -1;
    }
    bool Send(const std::string& bytes)
    {
        return send(m_Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    static std::string Length(uint32_t length)
    {
        return std::string(reinterpret_cast<const char*>(&length), sizeof(length));
    }
    bool SendMessage(const std::string& message) { return Send(Length(message.size()) + message); }
    // Reads one framed message; false when it does not come within a generous time.
    bool ReadMessage(std::string* out)
    {
        uint32_t length = 0;
        if (!ReadExactly(reinterpret_cast<char*>(&length), sizeof(length)))
            return false;
        out->assign(length, '\0');
        return ReadExactly(out->data(), length);
    }
    // True when nothing arrives for the given time.
    bool Quiet(int milliseconds)
    {
        pollfd wait = {m_Socket, POLLIN, 0};
        return poll(&wait, 1, milliseconds) == 0;
    }

    bool connected = false;

private:
    bool ReadExactly(char* into, size_t size)
    {
        size_t have = 0;
        while (have < size) {
            pollfd wait = {m_Socket, POLLIN, 0};
            if (poll(&wait, 1, 20000) != 1)
                return false;
            ssize_t n = recv(m_Socket, into + have, size - have, 0);
            if (n <= 0)
                return false;
            have += static_cast<size_t>(n);
        }
        return true;
    }

    int m_Socket = -1;
};

// A server on its own thread for the length of a test.
class RunningServer
{
public:
    explicit RunningServer(RecordingHandler* handler) : m_Handler(handler)
    {
        EXPECT_TRUE(NamedPipe::StartServer(handler, &m_Thread));
        // The path exists from the bind on; the server takes clients once it listens.
        EXPECT_TRUE(WaitFor([&] { return IsSocket(handler->GetName()); }, kPatience,
                            std::chrono::milliseconds(1)));
        EXPECT_TRUE(WaitFor([&] { return RawClient(handler->GetName()).connected; }, kPatience,
                            std::chrono::milliseconds(1)));
    }
    ~RunningServer()
    {
        if (m_Thread)
            Stop();
    }
    int32_t Stop()
    {
        m_Handler->running = false;
        Thread::Join(m_Thread);
        int32_t result = m_Thread->exitCode;
        Thread::Release(m_Thread);
        m_Thread = nullptr;
        return result;
    }

private:
    RecordingHandler* m_Handler;
    Thread::ThreadRecord* m_Thread = nullptr;
};

TEST(NamedPipe, RequestInPiecesArrivesInPartsAndIsAnsweredOnce)
{
    TempFolder folder;
    RecordingHandler handler(folder.Path("pieces"));
    RunningServer server(&handler);
    RawClient client(folder.Path("pieces"));
    ASSERT_TRUE(client.connected);

    const std::string pieces[] = {"first ", "second ", "third"};
    std::string length = RawClient::Length(18);
    // The length itself in two pieces, then the message in three.
    ASSERT_TRUE(client.Send(length.substr(0, 2)));
    usleep(50000);
    ASSERT_TRUE(client.Send(length.substr(2)));
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.Send(pieces[i]));
        if (i < 2) {
            ASSERT_TRUE(WaitFor([&] { return handler.Parts().size() == i + 1; }, kPatience,
                                std::chrono::milliseconds(1)));
        }
    }
    std::string reply;
    ASSERT_TRUE(client.ReadMessage(&reply));
    EXPECT_EQ(reply, "reply-1");

    std::vector<Part> parts = handler.Parts();
    ASSERT_EQ(parts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parts[i].data, pieces[i]);
        EXPECT_EQ(parts[i].last, i == 2);
    }
    EXPECT_EQ(handler.Messages(), std::vector<std::string>{"first second third"});
    // Answered once.
    EXPECT_TRUE(client.Quiet(100));
    EXPECT_EQ(handler.Composed(), 1);

    // A long request comes in parts of at most 16384 bytes; the next reply is the second.
    std::string big(40000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(client.SendMessage(big));
    ASSERT_TRUE(client.ReadMessage(&reply));
    EXPECT_EQ(reply, "reply-2");
    parts = handler.Parts();
    std::string joined;
    for (size_t i = 3; i < parts.size(); ++i) {
        EXPECT_LE(parts[i].data.size(), 16384u);
        EXPECT_EQ(parts[i].last, i + 1 == parts.size());
        joined += parts[i].data;
    }
    EXPECT_EQ(joined, big);
    EXPECT_GE(parts.size(), 3u + 3u);

    // A length of 0 carries no message: nothing is delivered and nothing answered.
    ASSERT_TRUE(client.Send(RawClient::Length(0)));
    EXPECT_TRUE(client.Quiet(150));
    ASSERT_TRUE(client.SendMessage("after"));
    ASSERT_TRUE(client.ReadMessage(&reply));
    EXPECT_EQ(reply, "reply-3");
    EXPECT_EQ(handler.Messages().back(), "after");

    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(handler.Errors().empty());
    EXPECT_EQ(handler.threadName, "NamedPipe Server Thread");
}

TEST(NamedPipe, ClientLeavingMidMessageIsDroppedOthersAreServed)
{
    TempFolder folder;
    RecordingHandler handler(folder.Path("leaving"));
    RunningServer server(&handler);
    RawClient leaving(folder.Path("leaving"));
    RawClient staying(folder.Path("leaving"));
    ASSERT_TRUE(leaving.connected && staying.connected);

    ASSERT_TRUE(leaving.Send(RawClient::Length(100) + "only ten b"));
    ASSERT_TRUE(WaitFor([&] { return handler.Parts().size() == 1; }, kPatience,
                        std::chrono::milliseconds(1)));
    EXPECT_FALSE(handler.Parts()[0].last);
    leaving.Close();

    std::string reply;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(staying.SendMessage("request " + std::to_string(i)));
        ASSERT_TRUE(staying.ReadMessage(&reply));
    }
    // The departed client got no reply: the three are all the staying client's.
    EXPECT_EQ(reply, "reply-3");
    EXPECT_EQ(handler.Composed(), 3);
    std::vector<Part> parts = handler.Parts();
    ASSERT_EQ(parts.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(parts[i + 1].data, "request " + std::to_string(i));
        EXPECT_TRUE(parts[i + 1].last);
    }

    // A client that leaves between messages and one that leaves inside the length are dropped
    // just as quietly.
    {
        RawClient between(folder.Path("leaving"));
        ASSERT_TRUE(between.SendMessage("whole"));
        ASSERT_TRUE(between.ReadMessage(&reply));
        RawClient inLength(folder.Path("leaving"));
        ASSERT_TRUE(inLength.Send(RawClient::Length(5).substr(0, 3)));
    }
    ASSERT_TRUE(staying.SendMessage("still here"));
    ASSERT_TRUE(staying.ReadMessage(&reply));
    EXPECT_EQ(handler.Messages().back(), "still here");
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(handler.Errors().empty());
}

TEST(NamedPipe, StaleSocketIsReplacedRegularFileIsNotRemoved)
{
    TempFolder folder;
    // A socket file whose server is gone.
    std::string stale = folder.Path("stale");
    {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stale.c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(s);
    }
    ASSERT_TRUE(IsSocket(stale));
    {
        RecordingHandler handler(stale);
        RunningServer server(&handler); // returns once the server answers
        RawClient client(stale);
        ASSERT_TRUE(client.connected);
        std::string reply;
        ASSERT_TRUE(client.SendMessage("hello"));
        ASSERT_TRUE(client.ReadMessage(&reply));
        EXPECT_EQ(reply, "reply-1");
    }

    // A regular file at the path is left alone: the listener and the server fail.
    std::string regular = folder.Path("regular");
    std::ofstream(regular) << "keep me";
    EXPECT_EQ(NamedPipe::CreateListener(regular.c_str()), -1);
    RecordingHandler handler(regular);
    Thread::ThreadRecord* thread = nullptr;
    ASSERT_TRUE(NamedPipe::StartServer(&handler, &thread));
    ASSERT_TRUE(Thread::Join(thread));
    EXPECT_EQ(thread->exitCode, -1);
    Thread::Release(thread);
    std::vector<Error> errors = handler.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].format, "Error creating pipe (%s). Errno: %d\n");
    EXPECT_EQ(errors[0].name, regular);
    EXPECT_EQ(errors[0].error, EADDRINUSE);
    std::ifstream kept(regular);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");
    EXPECT_FALSE(IsSocket(regular));
}

TEST(NamedPipe, ServerRemovesItsPathWhenItStops)
{
    TempFolder folder;
    RecordingHandler handler(folder.Path("stops"));
    RunningServer server(&handler);
    EXPECT_TRUE(IsSocket(folder.Path("stops")));
    RawClient idle(folder.Path("stops")); // a client still connected does not hold it up
    ASSERT_TRUE(idle.connected);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_FALSE(Exists(folder.Path("stops")));
    // The server closed the idle client's connection.
    std::string reply;
    EXPECT_FALSE(idle.ReadMessage(&reply));
}

TEST(NamedPipe, PathLongerThanAnAddressHoldsIsRefused)
{
    TempFolder folder;
    const size_t room = sizeof(sockaddr_un{}.sun_path) - 1; // characters before the terminator
    std::string base = folder.Root() + "/";
    std::string fits = base + std::string(room - base.size(), 'f');
    std::string tooLong = base + std::string(room - base.size() + 1, 'l');
    ASSERT_EQ(fits.size(), room);

    int listener = NamedPipe::CreateListener(fits.c_str());
    EXPECT_GE(listener, 0);
    EXPECT_TRUE(IsSocket(fits));
    close(listener);

    EXPECT_EQ(NamedPipe::CreateListener(tooLong.c_str()), -1);
    // Nothing was made under the path cut to the room, nor under the full one.
    EXPECT_FALSE(Exists(tooLong.substr(0, room)));
    EXPECT_FALSE(Exists(tooLong));
    EXPECT_EQ(NamedPipe::CreateListener(nullptr), -1);
    EXPECT_EQ(NamedPipe::CreateListener(""), -1);
    // A folder that does not exist: the bind fails.
    EXPECT_EQ(NamedPipe::CreateListener((base + "missing/pipe").c_str()), -1);
}

// A client that sends `count` requests and stops after the last reply.
class CountingClient : public RecordingHandler
{
public:
    CountingClient(std::string path, int count) : RecordingHandler(std::move(path)), m_Count(count)
    {}
    bool IsRunning() override
    {
        RecordingHandler::IsRunning();
        return running.load() && static_cast<int>(Messages().size()) < m_Count;
    }
    std::string Reply(int n) override { return "ping-" + std::to_string(n); }

private:
    int m_Count;
};

// Answers each request with "pong:" and the request, or a long text for "big".
class EchoServer : public RecordingHandler
{
public:
    using RecordingHandler::RecordingHandler;
    std::string Reply(int) override
    {
        std::string request = Messages().back();
        if (request == "ping-2")
            return std::string(40000, 'z');
        return "pong:" + request;
    }
};

TEST(NamedPipe, ClientLoopSendsRequestsAndReceivesReplies)
{
    TempFolder folder;
    EchoServer serverHandler(folder.Path("echo"));
    RunningServer server(&serverHandler);
    CountingClient client(folder.Path("echo"), 3);
    int32_t result = 1;
    std::thread clientThread([&] { result = System_NamedPipe::ClientLoop(&client); });
    clientThread.join();
    EXPECT_EQ(result, 0);

    std::vector<std::string> replies = client.Messages();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], "pong:ping-1");
    EXPECT_EQ(replies[1], std::string(40000, 'z'));
    EXPECT_EQ(replies[2], "pong:ping-3");
    // The long reply came in parts of at most 16384 bytes, the last one marked.
    int longParts = 0;
    for (const Part& part : client.Parts()) {
        EXPECT_LE(part.data.size(), 16384u);
        if (part.data[0] == 'z')
            ++longParts;
    }
    EXPECT_GE(longParts, 3);
    EXPECT_TRUE(client.Errors().empty());
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(serverHandler.Errors().empty());
}

TEST(NamedPipe, StartedClientRunsOnItsOwnThread)
{
    TempFolder folder;
    EchoServer serverHandler(folder.Path("started"));
    RunningServer server(&serverHandler);
    CountingClient client(folder.Path("started"), 1);
    ASSERT_TRUE(NamedPipe::StartClient(&client));
    ASSERT_TRUE(WaitFor([&] { return client.Messages().size() == 1; }, kPatience,
                        std::chrono::milliseconds(1)));
    EXPECT_EQ(client.Messages()[0], "pong:ping-1");
    // The detached client asks IsRunning once more and stops; wait for it before the handler
    // goes.
    ASSERT_TRUE(WaitFor(
        [&] {
            int threads = 0;
            Thread::ForEachThread(
                [](Thread::ThreadRecord* t, void* n) {
                    if (std::strcmp(t->name, "NamedPipe Client Thread") == 0)
                        ++*static_cast<int*>(n);
                },
                &threads);
            return threads == 0;
        },
        kPatience, std::chrono::milliseconds(1)));
    EXPECT_EQ(client.threadName, "NamedPipe Client Thread");
}

// A listener of the test's own that serves one connection with the given behaviour.
class RawServer
{
public:
    explicit RawServer(const std::string& path)
    {
        m_Listener = NamedPipe::CreateListener(path.c_str());
        EXPECT_GE(m_Listener, 0);
    }
    ~RawServer()
    {
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_Connection >= 0)
            close(m_Connection);
        close(m_Listener);
    }
    // Accepts, reads one framed request, then closes the connection (or keeps it silent).
    void ServeOnce(bool closeAfterRequest)
    {
        m_Thread = std::thread([this, closeAfterRequest] {
            m_Connection = accept(m_Listener, nullptr, nullptr);
            uint32_t length = 0;
            recv(m_Connection, &length, sizeof(length), MSG_WAITALL);
            std::string body(length, '\0');
            if (length)
                recv(m_Connection, body.data(), length, MSG_WAITALL);
            received = true;
            if (closeAfterRequest) {
                close(m_Connection);
                m_Connection = -1;
            }
        });
    }
    std::atomic<bool> received{false};

private:
    int m_Listener = -1;
    int m_Connection = -1;
    std::thread m_Thread;
};

TEST(NamedPipe, ClientFailuresAreReported)
{
    TempFolder folder;
    {
        // Nothing listens at the path.
        RecordingHandler client(folder.Path("nobody"));
        EXPECT_EQ(System_NamedPipe::ClientLoop(&client), -1);
        std::vector<Error> errors = client.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].format, "Error connecting pipe (%s). Errno: %d\n");
        EXPECT_EQ(errors[0].name, folder.Path("nobody"));
        EXPECT_EQ(errors[0].error, ENOENT);
    }
    {
        // A path too long for an address is refused, not cut.
        std::string tooLong = folder.Root() + "/" + std::string(120, 'c');
        RecordingHandler client(tooLong);
        EXPECT_EQ(System_NamedPipe::ClientLoop(&client), -1);
        ASSERT_EQ(client.Errors().size(), 1u);
        EXPECT_EQ(client.Errors()[0].error, ENAMETOOLONG);
    }
    {
        // The server reads the request and hangs up.
        RawServer server(folder.Path("hangup"));
        server.ServeOnce(true);
        RecordingHandler client(folder.Path("hangup"));
        EXPECT_EQ(System_NamedPipe::ClientLoop(&client), -1);
        std::vector<Error> errors = client.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].format, "Pipe (%s) disconnected. Errno: %d\n");
        EXPECT_TRUE(server.received.load());
    }
}

TEST(NamedPipe, ClientStopsCleanlyWhileAReplyIsOutstanding)
{
    TempFolder folder;
    RawServer server(folder.Path("silent"));
    server.ServeOnce(false);
    RecordingHandler client(folder.Path("silent"));
    int32_t result = 1;
    std::thread clientThread([&] { result = System_NamedPipe::ClientLoop(&client); });
    ASSERT_TRUE(
        WaitFor([&] { return server.received.load(); }, kPatience, std::chrono::milliseconds(1)));
    client.running = false;
    clientThread.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(client.Errors().empty());
}

TEST(NamedPipe, ReplyToADepartedClientIsAnErrorNotASignal)
{
    TempFolder folder;
    RecordingHandler handler(folder.Path("departed"));
    handler.holdReply = true;
    RunningServer server(&handler);
    {
        RawClient client(folder.Path("departed"));
        ASSERT_TRUE(client.SendMessage("then gone"));
        ASSERT_TRUE(WaitFor([&] { return handler.composing.load(); }, kPatience,
                            std::chrono::milliseconds(1)));
    }
    // The client has gone; the reply written now meets a closed peer, which a local socket
    // reports at once. Without MSG_NOSIGNAL this would end the process with SIGPIPE.
    handler.holdReply = false;
    ASSERT_TRUE(
        WaitFor([&] { return handler.Composed() == 1; }, kPatience, std::chrono::milliseconds(1)));
    {
        RawClient other(folder.Path("departed"));
        std::string reply;
        ASSERT_TRUE(other.SendMessage("next"));
        ASSERT_TRUE(other.ReadMessage(&reply));
        EXPECT_EQ(reply, "reply-2");
    }
    EXPECT_EQ(server.Stop(), 0);
    std::vector<Error> errors = handler.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].format, "Error writing to pipe (%s). Errno: %d\n");
    EXPECT_EQ(errors[0].name, folder.Path("departed"));
    EXPECT_TRUE(errors[0].error == EPIPE || errors[0].error == ECONNRESET) << errors[0].error;
}

} // namespace
