// Host-address lookup: resolving names to IPv4 lists, sorting and shuffling them.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "System/Socket/Socket.h"
#include "System/Time/Time.h"

namespace System_Socket {
namespace {

// Counter behind DrawRandom, shared by the whole process; 0 means that it has not been seeded yet.
std::atomic<uint64_t> s_State{0};

int CompareForSort(const void* a, const void* b)
{
    return Kestrave::Socket::CompareAddresses(static_cast<const sockaddr_in*>(a),
                                              static_cast<const sockaddr_in*>(b));
}

} // namespace

// The argument is ignored; it is there so that the function fits the draw pointer of
// SortAndShuffle.
uint32_t DrawRandom(void*)
{
    uint64_t state = s_State.load(std::memory_order_relaxed);
    if (state == 0) {
        // Setting the lowest bit keeps the seed non-zero even at tick 0, since 0 stands for
        // unseeded.
        uint64_t seed = Kestrave::Time::GetTicksMs() | 1u;
        // When several threads arrive at once, one exchange from 0 succeeds. The others leave that
        // seed in place and draw from it as well.
        s_State.compare_exchange_strong(state, seed, std::memory_order_relaxed);
    }
    // SplitMix64 over an atomically advanced counter: concurrent draws get distinct numbers.
    uint64_t z =
        s_State.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

// Sorting first makes the result depend on the set of addresses and the draws, not on the order in
// which they came in. Without a draw function the list stays in ascending order.
void SortAndShuffle(sockaddr_in* list, int32_t count, uint32_t (*draw)(void* state), void* state)
{
    if (!list || count <= 0)
        return;
    qsort(list, static_cast<size_t>(count), sizeof *list, CompareForSort);
    if (!draw)
        return;
    // Fisher-Yates from the front: j is the slot being filled and n the number of entries not yet
    // placed. j + n stays equal to count, so j + r is in range. With 3 entries, r is 0 to 2 for
    // slot 0, then 0 to 1 for slot 1, and the last entry stays.
    for (uint32_t n = static_cast<uint32_t>(count), j = 0; n > 1; --n, ++j) {
        uint32_t r = draw(state) % n;
        if (r != 0) {
            sockaddr_in t = list[j];
            list[j] = list[j + r];
            list[j + r] = t;
        }
    }
}

} // namespace System_Socket

namespace Kestrave::Socket {

int32_t CompareAddresses(const sockaddr_in* a, const sockaddr_in* b)
{
    uint32_t x = ntohl(a->sin_addr.s_addr);
    uint32_t y = ntohl(b->sin_addr.s_addr);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int32_t RandomInRange(int32_t low, int32_t high)
{
    if (high <= low)
        return low;
    // The difference can exceed 32 bits when low is negative, hence the wider type. high itself is
    // never returned: 5 and 8 give a span of 3 and results 5 to 7.
    int64_t span = static_cast<int64_t>(high) - low;
    return static_cast<int32_t>(low + rand() % span);
}

// count is the list's capacity on entry and the number stored on success. It becomes 0 when the
// lookup yields no usable address, and keeps its value on the earlier failures. A null host means
// this machine's own name.
bool GetHostAddresses(const char* host, sockaddr_in* list, int32_t* count)
{
    if (!list || !count || *count < 1)
        return false;
    char self[256];
    if (!host) {
        if (gethostname(self, sizeof self - 1) != 0)
            return false;
        // gethostname need not terminate a name that it had to cut.
        self[sizeof self - 1] = '\0';
        host = self;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0 || !results) {
        if (results)
            freeaddrinfo(results);
        return false;
    }
    int32_t stored = 0;
    for (addrinfo* r = results; r && stored < *count; r = r->ai_next) {
        if (r->ai_family != AF_INET || !r->ai_addr || r->ai_addrlen < sizeof(sockaddr_in))
            continue;
        // Only the address is filled in; family and port stay 0, so a caller must set them before
        // connecting.
        memset(&list[stored], 0, sizeof list[stored]);
        list[stored].sin_addr = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr;
        ++stored;
    }
    freeaddrinfo(results);
    *count = stored;
    if (stored == 0)
        return false;
    System_Socket::SortAndShuffle(list, stored, System_Socket::DrawRandom, nullptr);
    return true;
}

// The answer is the first entry after the shuffle, so repeated calls can return different
// addresses of one host. A null out only tests whether the name resolves.
bool ResolveHost(const char* host, in_addr* out)
{
    sockaddr_in list[64];
    int32_t count = 64;
    if (!GetHostAddresses(host, list, &count))
        return false;
    if (out)
        *out = list[0].sin_addr;
    return true;
}

// Appends in the resolver's order without clearing out first. Unlike GetHostAddresses, it refuses
// a null host.
bool ResolveHostNames(const char* host, std::vector<std::string>* out)
{
    if (!host || !out)
        return false;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0)
        return false;
    for (addrinfo* r = results; r; r = r->ai_next) {
        if (r->ai_family != AF_INET || !r->ai_addr)
            continue;
        char text[INET_ADDRSTRLEN];
        const in_addr* a = &reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr;
        if (inet_ntop(AF_INET, a, text, sizeof text))
            out->push_back(text);
    }
    freeaddrinfo(results);
    return true;
}

} // namespace Kestrave::Socket
