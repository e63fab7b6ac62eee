// Waiting on several sockets: poll for the list forms, select for the fd_set form.
#include <poll.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <vector>

#include "System/Socket/Socket.h"

namespace Kestrave::Socket {
namespace {

// A hang-up or error counts as readable because a read then returns at once with the end or the
// error. An error also ends a wait for writing.
constexpr short READY_TO_READ = POLLIN | POLLHUP | POLLERR;
constexpr short READY_TO_WRITE = POLLOUT | POLLERR;

// Polls with a microsecond time-out (negative: none); the count of ready entries, -1 on error.
int PollFor(std::vector<pollfd>& fds, int64_t timeoutMicroseconds)
{
    timespec limit;
    timespec* until = nullptr;
    if (timeoutMicroseconds >= 0) {
        limit.tv_sec = static_cast<time_t>(timeoutMicroseconds / 1000000);
        // The remainder below one second is scaled to nanoseconds: 1500000 microseconds become 1 s
        // and 500000000 ns.
        limit.tv_nsec = static_cast<long>((timeoutMicroseconds % 1000000) * 1000);
        until = &limit;
    }
    int n;
    // An interrupting signal is no result, so the wait is started again.
    do {
        n = ppoll(fds.data(), fds.size(), until, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    // ppoll counts a descriptor that is not open as a ready entry. One such entry makes the whole
    // call fail, so it is not taken for a usable socket.
    for (const pollfd& p : fds)
        if (p.revents & POLLNVAL)
            return -1;
    return n;
}

} // namespace

// Each result is a bit set: 1 for readable, 2 for writable, 3 for both. count goes in as the
// number of sockets and comes back as the number with a non-zero result.
bool SelectMany(const int32_t* sockets, int32_t* results, int32_t* count,
                int64_t timeoutMicroseconds)
{
    if (!sockets || !results || !count || *count < 1) {
        if (count)
            *count = 0;
        return false;
    }
    std::vector<pollfd> fds(static_cast<size_t>(*count));
    for (size_t i = 0; i < fds.size(); ++i)
        fds[i] = pollfd{sockets[i], POLLIN | POLLOUT, 0};
    int n = PollFor(fds, timeoutMicroseconds);
    int32_t ready = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        int32_t r = 0;
        // After a time-out or an error every result is 0, so the two look the same to the caller.
        if (n > 0) {
            r |= (fds[i].revents & READY_TO_READ) ? 1 : 0;
            r |= (fds[i].revents & READY_TO_WRITE) ? 2 : 0;
        }
        results[i] = r;
        ready += r != 0;
    }
    *count = ready;
    return ready > 0;
}

// Both lists end with -1 and are reduced in place to their ready sockets, so a caller must refill
// them before waiting again. One poll covers both, with the read entries in front.
bool SelectLists(int32_t* readList, int32_t* writeList, int64_t timeoutMicroseconds)
{
    std::vector<pollfd> fds;
    size_t readCount = 0;
    for (int32_t* p = readList; p && *p != -1; ++p, ++readCount)
        fds.push_back(pollfd{*p, POLLIN, 0});
    for (int32_t* p = writeList; p && *p != -1; ++p)
        fds.push_back(pollfd{*p, POLLOUT, 0});
    // With nothing to wait for, the call returns at once instead of sleeping for the time-out.
    if (fds.empty())
        return false;
    int n = PollFor(fds, timeoutMicroseconds);
    bool any = false;
    size_t index = 0;
    // index runs on across both lists in the order they were pushed: for read {5, 7} and write
    // {9}, socket 9 is entry 2. If 7 and 9 are ready, the lists become {7, -1} and {9, -1}.
    for (int32_t* list : {readList, writeList}) {
        if (!list)
            continue;
        short mask = list == readList ? READY_TO_READ : READY_TO_WRITE;
        int32_t* out = list;
        // out never overtakes p, so no entry is overwritten before it is read. On a time-out or
        // error the list is left empty.
        for (int32_t* p = list; *p != -1; ++p, ++index) {
            if (n > 0 && (fds[index].revents & mask)) {
                *out++ = *p;
                any = true;
            }
        }
        *out = -1;
    }
    return any;
}

// Takes n sockets as int arguments and skips those equal to -1. The sets are cleared and filled
// here, and afterwards select has left the ready sockets in them.
bool SelectAny(fd_set* read, fd_set* write, int64_t timeoutMicroseconds, int32_t n, ...)
{
    std::vector<int> sockets;
    va_list args;
    va_start(args, n);
    bool refused = false;
    for (int32_t i = 0; i < n; ++i) {
        int s = va_arg(args, int);
        if (s == -1)
            continue;
        // FD_SET outside this range would write past the set. One such socket refuses the whole
        // call, with both sets still untouched.
        if (s < 0 || s >= FD_SETSIZE)
            refused = true;
        else
            sockets.push_back(s);
    }
    va_end(args);
    if (refused || sockets.empty())
        return false;
    if (read)
        FD_ZERO(read);
    if (write)
        FD_ZERO(write);
    int highest = -1;
    for (int s : sockets) {
        if (read)
            FD_SET(s, read);
        if (write)
            FD_SET(s, write);
        highest = s > highest ? s : highest;
    }
    timeval limit;
    timeval* until = nullptr;
    if (timeoutMicroseconds >= 0) {
        limit.tv_sec = static_cast<time_t>(timeoutMicroseconds / 1000000);
        limit.tv_usec = static_cast<suseconds_t>(timeoutMicroseconds % 1000000);
        until = &limit;
    }
    // select expects the highest descriptor plus one, not a count of sockets.
    return select(highest + 1, read, write, nullptr, until) > 0;
}

} // namespace Kestrave::Socket
