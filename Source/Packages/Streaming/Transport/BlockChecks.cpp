// BlockChecks: a piece's block digests checked by worker tasks while the piece arrives.
#include "Packages/Streaming/Transport/BlockChecks.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "Packages/Streaming/Transport/CheckWorkers.h"
#include "Packages/Streaming/Transport/TransportPieces.h"

namespace Kestrave::Streaming::Transport {

namespace {

// Tasks per piece beside the calling thread: one core's MD5 keeps up with about a third of the
// loopback's speed, and a few more tasks shorten the wait for the last blocks of a piece.
constexpr size_t k_MostTasks = 8;

// How long a task that finds no whole block spins before it sleeps: during a transfer the next
// block arrives within a few microseconds, while between pieces the wait is far longer.
constexpr auto k_SpinTime = std::chrono::microseconds(30);

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

size_t TaskCount(size_t blocks)
{
    return std::min({k_MostTasks, CheckWorkerBound() - 1, blocks - 1});
}

} // namespace

void BlockChecks::Begin(const char* data, size_t expected, int32_t md5Size, char* out, size_t from,
                        size_t count)
{
    Halt();
    m_Data = data;
    m_Out = out;
    m_From = from;
    m_Count = count;
    m_Expected = expected;
    m_Md5Size = static_cast<size_t>(std::max(md5Size, 1));
    const size_t block = m_Md5Size + k_DigestChars;
    m_Blocks = (expected + block - 1) / block;
    m_Matched.assign(m_Blocks, 0);
    m_State.store(0, std::memory_order_relaxed);
    m_Next.store(0, std::memory_order_relaxed);
    m_FirstBad.store(m_Blocks, std::memory_order_relaxed);
    const size_t tasks = m_Blocks < 2 ? 0 : TaskCount(m_Blocks);
    if (tasks == 0)
        return;
    // The calling thread starts one task, which starts the others while the request goes out.
    m_Helpers = tasks - 1;
    m_Tasks = 1;
    m_WithTasks = RunOnCheckWorker(&Lead, this);
    if (!m_WithTasks)
        m_Tasks = 0; // the calling thread checks the blocks at the end
}

// A task counts itself as a sleeper, then no longer as a spinner, before it looks at the state a
// last time; the publisher stores the state before it looks at the spinners and then the
// sleepers (all sequentially consistent). So either the task sees the new state, or the
// publisher sees it spinning (it sees the state), or sees it asleep and may wake it.
void BlockChecks::Publish(uint64_t state, bool wakeAll)
{
    m_State.store(state, std::memory_order_seq_cst);
    if (wakeAll)
        Wake(true);
    else if (m_Spinning.load(std::memory_order_seq_cst) == 0)
        Wake(false);
}

void BlockChecks::Wake(bool all)
{
    if (m_Sleepers.load(std::memory_order_seq_cst) == 0)
        return;
    m_Wake.fetch_add(1, std::memory_order_release);
    if (all)
        m_Wake.notify_all();
    else
        m_Wake.notify_one();
}

void BlockChecks::WaitForChange(uint64_t state)
{
    m_Spinning.fetch_add(1, std::memory_order_seq_cst);
    const auto until = std::chrono::steady_clock::now() + k_SpinTime;
    for (uint32_t n = 1;; ++n) {
        if (m_State.load(std::memory_order_acquire) != state) {
            m_Spinning.fetch_sub(1, std::memory_order_seq_cst);
            return;
        }
        CpuRelax();
        if (n % 64 == 0 && std::chrono::steady_clock::now() > until)
            break;
    }
    const uint32_t wake = m_Wake.load(std::memory_order_acquire);
    m_Sleepers.fetch_add(1, std::memory_order_seq_cst);
    m_Spinning.fetch_sub(1, std::memory_order_seq_cst);
    if (m_State.load(std::memory_order_seq_cst) == state)
        m_Wake.wait(wake, std::memory_order_acquire);
    m_Sleepers.fetch_sub(1, std::memory_order_relaxed);
}

size_t BlockChecks::WholeBlocks(uint64_t state) const
{
    return (state & k_SizeBits) / (m_Md5Size + k_DigestChars);
}

void BlockChecks::Received(size_t size, bool usable)
{
    if (!m_WithTasks)
        return;
    const uint64_t state = m_State.load(std::memory_order_relaxed);
    if (state & k_Halted)
        return;
    const uint64_t refused = (state & k_Refused) | (usable ? 0 : k_Refused);
    const uint64_t next = std::min<uint64_t>(size, k_SizeBits) | refused;
    // A sleeper is woken only for a block that no spinning task is there to take.
    if (WholeBlocks(next) > WholeBlocks(state))
        Publish(next, false);
    else
        m_State.store(next, std::memory_order_release);
}

void BlockChecks::Halt()
{
    m_State.fetch_or(k_Halted, std::memory_order_seq_cst);
    Wake(true);
    if (!m_WithTasks)
        return;
    // Every task counted has a worker that runs it: the wait ends.
    std::unique_lock<std::mutex> lock(m_TasksMutex);
    m_TasksEnded.wait(lock, [this] { return m_Tasks == 0; });
    m_WithTasks = false;
}

size_t BlockChecks::End(const char* data, size_t size, bool usable)
{
    // Without tasks nobody reads the bytes, which may have moved since Begin.
    if (!m_WithTasks)
        m_Data = data;
    const uint64_t refused =
        (m_State.load(std::memory_order_relaxed) & k_Refused) | (usable ? 0 : k_Refused);
    Publish(std::min<uint64_t>(size, k_SizeBits) | refused | k_Ended, true);
    Work();
    Halt();
    size_t matched = 0;
    while (matched < m_Blocks && m_Matched[matched])
        ++matched;
    return matched;
}

void BlockChecks::Lead(void* self)
{
    auto* checks = static_cast<BlockChecks*>(self);
    // Each helper is counted before it is handed out, while the lead still counts itself: the
    // count cannot reach 0 while helpers are being started.
    for (size_t n = 0; n < checks->m_Helpers; ++n) {
        if (checks->m_State.load(std::memory_order_relaxed) & k_Halted)
            break;
        {
            std::lock_guard<std::mutex> lock(checks->m_TasksMutex);
            ++checks->m_Tasks;
        }
        if (!RunOnCheckWorker(&Run, self)) {
            checks->TaskDone();
            break; // every worker is busy: the tasks started so far and the caller do the rest
        }
    }
    checks->Work();
    checks->TaskDone();
}

void BlockChecks::Run(void* self)
{
    auto* checks = static_cast<BlockChecks*>(self);
    checks->Work();
    checks->TaskDone();
}

void BlockChecks::TaskDone()
{
    // Signalled under the mutex: the waiter may destroy the checks as soon as it sees 0.
    std::lock_guard<std::mutex> lock(m_TasksMutex);
    if (--m_Tasks == 0)
        m_TasksEnded.notify_all();
}

size_t BlockChecks::BlockStart(size_t b) const
{
    return b * (m_Md5Size + k_DigestChars);
}

size_t BlockChecks::BlockEnd(size_t b) const
{
    return std::min(BlockStart(b + 1), m_Expected);
}

void BlockChecks::Work()
{
    for (;;) {
        size_t b = m_Next.load(std::memory_order_relaxed);
        if (b >= m_FirstBad.load(std::memory_order_relaxed))
            return;
        // The acquire makes the bytes received so far visible.
        const uint64_t state = m_State.load(std::memory_order_acquire);
        if (state & k_Halted)
            return;
        if (BlockEnd(b) > (state & k_SizeBits)) {
            if (state & k_Ended)
                return; // the rest of the piece never came
            WaitForChange(state);
            continue;
        }
        if (!m_Next.compare_exchange_weak(b, b + 1, std::memory_order_relaxed))
            continue;
        // More whole blocks wait and no task spins to take them: one more task sets to work.
        if (b + 1 < WholeBlocks(state) && m_Spinning.load(std::memory_order_seq_cst) == 0)
            Wake(false);
        Check(b, !(state & k_Refused));
    }
}

void BlockChecks::Check(size_t b, bool deliver)
{
    const size_t start = BlockStart(b);
    if (StoredBlockMatches(m_Data + start, BlockEnd(b) - start)) {
        m_Matched[b] = 1;
        if (deliver)
            Deliver(b);
        return;
    }
    size_t first = m_FirstBad.load(std::memory_order_relaxed);
    while (b < first && !m_FirstBad.compare_exchange_weak(first, b, std::memory_order_relaxed)) {
    }
}

void BlockChecks::Deliver(size_t b) const
{
    const size_t length = BlockEnd(b) - BlockStart(b) - k_DigestChars;
    const size_t first = std::max(m_From, b * m_Md5Size);
    const size_t last = std::min(m_From + m_Count, b * m_Md5Size + length);
    if (first < last)
        memcpy(m_Out + (first - m_From), m_Data + BlockStart(b) + (first - b * m_Md5Size),
               last - first);
}

} // namespace Kestrave::Streaming::Transport
