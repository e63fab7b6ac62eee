// Tests of the socket functions and the host-address lookup (loopback and ".invalid" names only).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "System/Socket/Socket.h"

namespace S = Kestrave::Socket;

namespace {

// Fills in nothing but the IPv4 address. Family and port stay 0, so a test that passes the result
// to bind has to set the family itself.
sockaddr_in Address(const char* dotted)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

// inet_ntoa returns a pointer to a buffer that its next call overwrites, so each text is copied
// into a string before the loop moves on.
std::vector<std::string> Texts(const sockaddr_in* list, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(inet_ntoa(list[i].sin_addr));
    return out;
}

// A loopback listener on a port chosen by the kernel.
struct Listener
{
    // Stays -1 when Listen fails, with port left at 0; tests check it before they use the port.
    int32_t socket = -1;
    int32_t port = 0;
    Listener()
    {
        if (!S::Listen(0, &socket, true, 4, -1, -1, true, false))
            return;
        sockaddr_in a;
        socklen_t n = sizeof a;
        // Listening on port 0 does not tell the caller which port was assigned, so it is read back
        // here, in network byte order.
        getsockname(socket, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { S::Close(&socket); }
};

} // namespace

TEST(Socket, LocalhostResolvesToOneLoopbackAddress)
{
    sockaddr_in list[64];
    // The count works both ways: room in the list going in, number of addresses found coming out.
    // After the first lookup it is 1, so it has to be set to 64 again before the list is reused.
    int32_t count = 64;
    ASSERT_TRUE(S::GetHostAddresses("localhost", list, &count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(Texts(list, 1)[0], "127.0.0.1");
    EXPECT_EQ(list[0].sin_port, 0);
    EXPECT_EQ(list[0].sin_family, 0); // only the address is filled

    in_addr first;
    ASSERT_TRUE(S::ResolveHost("localhost", &first));
    // INADDR_LOOPBACK is a host-order constant (0x7f000001), while s_addr is in network order,
    // hence the conversion.
    EXPECT_EQ(ntohl(first.s_addr), INADDR_LOOPBACK);

    std::vector<std::string> names;
    ASSERT_TRUE(S::ResolveHostNames("localhost", &names));
    EXPECT_NE(std::find(names.begin(), names.end(), "127.0.0.1"), names.end());

    // This machine's own name resolves too (null host).
    count = 64;
    EXPECT_TRUE(S::GetHostAddresses(nullptr, list, &count));
}

TEST(Socket, UnresolvableNamesAndBadInput)
{
    sockaddr_in list[4];
    int32_t count = 4;
    EXPECT_FALSE(S::GetHostAddresses("no-such-host.invalid", list, &count));
    EXPECT_EQ(count, 4); // untouched
    in_addr out;
    EXPECT_FALSE(S::ResolveHost("no-such-host.invalid", &out));
    std::vector<std::string> names;
    EXPECT_FALSE(S::ResolveHostNames("no-such-host.invalid", &names));
    EXPECT_TRUE(names.empty());

    // No room for a result counts as a failure, not as an empty success.
    count = 0;
    EXPECT_FALSE(S::GetHostAddresses("localhost", list, &count));
    EXPECT_FALSE(S::GetHostAddresses("localhost", nullptr, &count));
    EXPECT_FALSE(S::GetHostAddresses("localhost", list, nullptr));

    int32_t socket = -1;
    // Cleared first so that the code read below can only have been set by this Connect.
    S::SetLastError(0);
    EXPECT_FALSE(S::Connect("no-such-host.invalid", 80, &socket, -1, -1, true));
    EXPECT_EQ(S::GetLastError(), S::ERROR_RESOLVE);
    EXPECT_EQ(socket, -1);
}

TEST(Socket, AddressesAreSortedThenShuffled)
{
    const char* table[] = {"10.0.0.3", "192.168.1.1", "10.0.0.1", "9.255.255.255", "10.0.0.2"};
    sockaddr_in list[5];
    for (int i = 0; i < 5; ++i)
        list[i] = Address(table[i]);

    // A draw of 0 never swaps: the sorted order shows through.
    auto zero = [](void*) -> uint32_t { return 0; };
    System_Socket::SortAndShuffle(list, 5, zero, nullptr);
    EXPECT_EQ(Texts(list, 5), (std::vector<std::string>{"9.255.255.255", "10.0.0.1", "10.0.0.2",
                                                        "10.0.0.3", "192.168.1.1"}));

    // A draw of 1 swaps each entry with its neighbour: j=0 (n=5) with 1, j=1 (n=4) with 2, ...
    auto one = [](void*) -> uint32_t { return 1; };
    System_Socket::SortAndShuffle(list, 5, one, nullptr);
    EXPECT_EQ(Texts(list, 5), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3",
                                                        "192.168.1.1", "9.255.255.255"}));

    // Draws of n - 1 swap entry j with the last entry each time.
    struct Counter
    {
        uint32_t n;
    } counter{5};
    auto last = [](void* state) -> uint32_t { return static_cast<Counter*>(state)->n-- - 1; };
    System_Socket::SortAndShuffle(list, 5, last, &counter);
    EXPECT_EQ(Texts(list, 5), (std::vector<std::string>{"192.168.1.1", "9.255.255.255", "10.0.0.1",
                                                        "10.0.0.2", "10.0.0.3"}));

    // The lookup's own generator: always a permutation, and not always the same one.
    std::vector<std::string> sorted = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.168.1.1",
                                       "9.255.255.255"};
    bool changed = false;
    std::vector<std::string> firstOrder;
    // If all 120 orders of five entries are equally likely, the chance that 49 further runs all
    // repeat the first is (1/120)^49, so a false failure is not a practical concern.
    for (int run = 0; run < 50; ++run) {
        System_Socket::SortAndShuffle(list, 5, System_Socket::DrawRandom, nullptr);
        std::vector<std::string> order = Texts(list, 5);
        if (run == 0)
            firstOrder = order;
        changed = changed || order != firstOrder;
        std::sort(order.begin(), order.end());
        EXPECT_EQ(order, sorted);
    }
    EXPECT_TRUE(changed);

    sockaddr_in a = Address("1.2.3.4"), b = Address("1.2.3.5");
    EXPECT_EQ(S::CompareAddresses(&a, &b), -1);
    EXPECT_EQ(S::CompareAddresses(&b, &a), 1);
    EXPECT_EQ(S::CompareAddresses(&a, &a), 0);
}

TEST(Socket, RandomInRangeAndErrorTranslation)
{
    // The range includes its lower bound and excludes the upper one, so (3, 4) can only give 3. An
    // empty or reversed range gives the lower bound.
    EXPECT_EQ(S::RandomInRange(7, 7), 7);
    EXPECT_EQ(S::RandomInRange(7, 3), 7);
    EXPECT_EQ(S::RandomInRange(3, 4), 3);
    for (int i = 0; i < 100; ++i) {
        int32_t r = S::RandomInRange(-5, 5);
        EXPECT_GE(r, -5);
        EXPECT_LT(r, 5);
    }
    struct Case
    {
        // The same errno translates differently by operation: EINPROGRESS has a code of its own
        // only for connect, EWOULDBLOCK only for send and receive. Other pairs here come back
        // unchanged.
        int32_t error, operation, expected;
    } cases[] = {
        {EINPROGRESS, S::OPERATION_CONNECT, S::ERROR_IN_PROGRESS},
        {EINPROGRESS, S::OPERATION_SEND, EINPROGRESS},
        {EWOULDBLOCK, S::OPERATION_SEND, S::ERROR_WOULD_BLOCK},
        {EWOULDBLOCK, S::OPERATION_RECEIVE, S::ERROR_WOULD_BLOCK},
        {EWOULDBLOCK, S::OPERATION_CONNECT, EWOULDBLOCK},
        {ECONNRESET, S::OPERATION_RECEIVE, ECONNRESET},
        {0, S::OPERATION_CONNECT, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S::TranslateErrorCode(c.error, c.operation), c.expected) << c.error;
    S::SetErrno(EINPROGRESS);
    EXPECT_EQ(S::GetErrno(), EINPROGRESS);
    // Takes the error from errno, set just above, rather than as an argument.
    EXPECT_EQ(S::TranslateError(S::OPERATION_CONNECT), S::ERROR_IN_PROGRESS);
}

TEST(Socket, RefusedLoopbackConnectClosesTheSocket)
{
    // A bound socket that does not listen refuses connections to its port.
    int bound = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Address("127.0.0.1");
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    // Bind was given port 0, so the assigned port is fetched here. The socket stays open until the
    // end to keep that port from being given to a listener elsewhere.
    getsockname(bound, reinterpret_cast<sockaddr*>(&a), &n);

    int32_t socket = -1;
    S::SetLastError(0);
    EXPECT_FALSE(S::Connect("localhost", ntohs(a.sin_port), &socket, -1, -1, true));
    EXPECT_EQ(S::GetLastError(), S::ERROR_CONNECT);
    EXPECT_EQ(socket, -1);
    close(bound);
}

TEST(Socket, NonBlockingLoopbackConnect)
{
    Listener listener;
    ASSERT_NE(listener.socket, -1);
    sockaddr_in a = Address("127.0.0.1");
    a.sin_port = htons(static_cast<uint16_t>(listener.port));
    int32_t socket = -1;
    // A marker value: a connect still in progress may return false, but must not record an error.
    S::SetLastError(1234);
    bool at_once = S::ConnectAddress(&a, &socket, -1, -1, false);
    ASSERT_NE(socket, -1); // connected, or in progress with the socket open
    EXPECT_EQ(S::GetLastError(), 1234);
    EXPECT_TRUE(fcntl(socket, F_GETFL) & O_NONBLOCK);
    if (!at_once) {
        EXPECT_EQ(errno, EINPROGRESS);
    }

    int32_t results[1];
    int32_t count = 1;
    // A non-blocking connect has finished once the socket turns writable, which is bit 2 in the
    // result.
    ASSERT_TRUE(S::SelectMany(&socket, results, &count, 5000000));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(results[0] & 2);
    EXPECT_EQ(S::GetPendingError(socket, 2), 1);
    EXPECT_EQ(S::GetPendingError(socket, 0), 0);

    int32_t accepted = -1;
    sockaddr_in from;
    // The kernel completes the handshake for a listening socket before accept is called, so one
    // thread can play both sides.
    ASSERT_TRUE(S::Accept(listener.socket, &accepted, &from));
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);

    // Close puts the socket back in blocking mode first and keeps errno.
    errno = EPIPE;
    EXPECT_TRUE(S::Close(&socket));
    EXPECT_EQ(socket, -1);
    EXPECT_EQ(errno, EPIPE);
    // Closing a socket that is already -1 succeeds, so the Listener destructor can run after a
    // failed Listen.
    EXPECT_TRUE(S::Close(&socket));
    S::Close(&accepted);
}

TEST(Socket, BufferSizes)
{
    auto sizeOf = [](int fd, int option) {
        int v = 0;
        socklen_t n = sizeof v;
        getsockopt(fd, SOL_SOCKET, option, &v, &n);
        return v;
    };
    int32_t plain = -1, sized = -1, zero = -1;
    ASSERT_TRUE(S::Create(&plain, -1, -1));
    ASSERT_TRUE(S::Create(&zero, 0, 0));
    ASSERT_TRUE(S::Create(&sized, 65536, 65536));
    // Linux doubles the size it is given.
    EXPECT_EQ(sizeOf(zero, SO_RCVBUF), 2 * S::DEFAULT_BUFFER_SIZE);
    // The send default differs from the receive one: 16384 is requested and reads back doubled.
    EXPECT_EQ(sizeOf(zero, SO_SNDBUF), 32768);
    EXPECT_EQ(sizeOf(sized, SO_RCVBUF), 131072);
    int32_t other = -1;
    ASSERT_TRUE(S::Create(&other, -1, -1));
    // With -1 the size is left to the system and varies by machine, so two such sockets are
    // compared with each other instead of with a number.
    EXPECT_EQ(sizeOf(plain, SO_RCVBUF), sizeOf(other, SO_RCVBUF));
    for (int32_t* s : {&plain, &sized, &zero, &other})
        S::Close(s);
}

TEST(Socket, ListenFailuresCloseAndSetTheirCode)
{
    Listener taken;
    ASSERT_NE(taken.socket, -1);
    int32_t socket = -1;
    S::SetLastError(0);
    // The port is held by a listening socket, so the failure comes at bind, after a socket has
    // been created; the output must still end up as -1.
    EXPECT_FALSE(S::Listen(taken.port, &socket, false, 4, -1, -1, true, true));
    EXPECT_EQ(S::GetLastError(), S::ERROR_BIND);
    EXPECT_EQ(socket, -1);

    S::SetLastError(0);
    int32_t bad = -1;
    // Descriptor -1 makes each call below fail. Each sets a different code, so one left over from
    // the call before cannot satisfy the next check.
    EXPECT_FALSE(S::Accept(-1, &bad, nullptr));
    EXPECT_EQ(S::GetLastError(), S::ERROR_ACCEPT);
    EXPECT_FALSE(S::SetNonBlocking(-1));
    EXPECT_EQ(S::GetLastError(), S::ERROR_SET_NONBLOCKING);
    EXPECT_FALSE(S::SetBlocking(-1));
    EXPECT_EQ(S::GetLastError(), S::ERROR_SET_BLOCKING);
}

TEST(Socket, SelectListsCompactToTheReadySockets)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Lists end with -1 and are overwritten with the ready sockets, so a new list is needed for
    // each call. The empty pipe has nothing to read but room to write.
    int32_t readList[] = {fds[0], -1};
    int32_t writeList[] = {fds[1], -1};
    ASSERT_TRUE(S::SelectLists(readList, writeList, 0));
    EXPECT_EQ(readList[0], -1);
    EXPECT_EQ(writeList[0], fds[1]);
    EXPECT_EQ(writeList[1], -1);

    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // The write end is not readable, so {read end, write end, -1} shrinks to {read end, -1}.
    int32_t again[] = {fds[0], fds[1], -1};
    ASSERT_TRUE(S::SelectLists(again, nullptr, 0));
    EXPECT_EQ(again[0], fds[0]);
    EXPECT_EQ(again[1], -1);

    int32_t empty[] = {-1};
    EXPECT_FALSE(S::SelectLists(empty, nullptr, 0));
    EXPECT_FALSE(S::SelectLists(nullptr, nullptr, 0));

    // Here the input list is kept and results line up with it by index: 1 for readable, 2 for
    // writable. The byte written above is still unread, so both ends are ready.
    int32_t sockets[] = {fds[0], fds[1]};
    int32_t results[2];
    int32_t count = 2;
    ASSERT_TRUE(S::SelectMany(sockets, results, &count, 0));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 2);
    close(fds[0]);
    close(fds[1]);
}

TEST(Socket, SelectAnyRefusesDescriptorsBeyondTheSet)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fd_set r, w;
    EXPECT_FALSE(S::SelectAny(&r, &w, 0, 2, -1, -1));
    // An fd_set holds descriptors 0 to FD_SETSIZE - 1, and setting a bit past that would write
    // outside it. One descriptor out of range refuses the whole call, even beside a usable one.
    EXPECT_FALSE(S::SelectAny(&r, &w, 0, 2, fds[1], FD_SETSIZE));
    EXPECT_FALSE(S::SelectAny(&r, &w, 0, 1, FD_SETSIZE + 100));

    // An entry of -1 is skipped as long as another descriptor remains; with nothing but -1, as
    // above, the call fails.
    ASSERT_TRUE(S::SelectAny(&r, &w, 0, 2, -1, fds[1]));
    EXPECT_TRUE(FD_ISSET(fds[1], &w));
    EXPECT_FALSE(FD_ISSET(fds[1], &r));
    close(fds[0]);
    close(fds[1]);
}
