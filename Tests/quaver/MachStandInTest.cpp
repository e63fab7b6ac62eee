// Tests of the thread and memory stand-ins: the thread list, parking and resuming threads, their
// register state, safe memory reads and the region query.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Platform/Dyld/Images.h"
#include "Platform/Dyld/Symbols.h"
#include "Platform/Mach/Memory.h"
#include "Platform/Mach/ThreadList.h"
#include "Platform/Mach/ThreadPark.h"
#include "Platform/Mach/ThreadState.h"
#include "QuaverTestSupport.h"
#include "quaver/DebugHelp.h"

using namespace Platform::Mach;
using QuaverTest::WaitUntil;

// Checks thread parking, register capture and guarded memory reads against live threads of this
// process. Most thread tests start a CountingThread, whose loop raises an atomic counter:
// StaysStill and Moves read that counter to tell a parked thread from a running one. A parked
// thread cannot see its stop flag, so each successful suspend needs its resume before the thread
// is joined. The remaining tests use a thread that blocks signals, two threads that park each
// other, hand-made contexts and a mapping with an inaccessible page.
extern "C" void quaver_test_mach_count(std::atomic<uint64_t>* counter, std::atomic<bool>* stop);

// C linkage and default visibility let the symbol lookup find the function by its plain name;
// noinline keeps the loop in a function of its own.
extern "C" __attribute__((noinline, visibility("default"))) void
quaver_test_mach_count(std::atomic<uint64_t>* counter, std::atomic<bool>* stop)
{
    while (!stop->load(std::memory_order_relaxed)) {
        counter->fetch_add(1, std::memory_order_relaxed);
    }
}

namespace {

std::vector<uint32_t> Threads()
{
    std::vector<uint32_t> threads(4096);
    // ListThreads returns how many ids it wrote, so the vector shrinks to just those; at most 4096
    // are seen.
    threads.resize(ListThreads(threads.data(), static_cast<uint32_t>(threads.size())));
    return threads;
}

bool Contains(const std::vector<uint32_t>& threads, uint32_t thread)
{
    return std::find(threads.begin(), threads.end(), thread) != threads.end();
}

// A thread that counts as fast as it can until stopped.
class CountingThread
{
public:
    CountingThread()
        : m_Thread([this] {
              // The id is stored before counting starts, as the loop does not return until the
              // thread is stopped.
              m_Id.store(CurrentThreadId());
              quaver_test_mach_count(&m_Counter, &m_Stop);
          })
    {
        // Waiting for both values means a test normally gets a thread that has a usable id and is
        // already in its loop.
        WaitUntil([this] { return m_Id.load() != 0 && m_Counter.load() > 0; });
    }
    ~CountingThread()
    {
        // The join returns only once the loop has read the flag, so a thread that is still parked
        // here would hold up the destructor.
        m_Stop.store(true);
        m_Thread.join();
    }
    uint32_t Id() const { return m_Id.load(); }
    uint64_t Count() const { return m_Counter.load(); }

private:
    std::atomic<uint32_t> m_Id{0};
    std::atomic<uint64_t> m_Counter{0};
    std::atomic<bool> m_Stop{false};
    // Declared last so that the atomics are initialized before the thread starts using them.
    std::thread m_Thread;
};

// Stays parked: the count does not move while the thread is given time to run.
bool StaysStill(const CountingThread& thread)
{
    const uint64_t before = thread.Count();
    // At least 20 ms pass in all, ample for a running thread to raise the count.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return thread.Count() == before;
}

bool Moves(const CountingThread& thread)
{
    const uint64_t before = thread.Count();
    // Returns at the first increase, so a slow scheduler costs time but does not fail the test
    // until WaitUntil gives up.
    return WaitUntil([&] { return thread.Count() > before; });
}

} // namespace

TEST(MachStandIn, ThreadList)
{
    const uint32_t self = CurrentThreadId();
    EXPECT_EQ(self, static_cast<uint32_t>(syscall(SYS_gettid)));
    EXPECT_EQ(quaver::GetCurrentThreadId(), self);
    EXPECT_TRUE(Contains(Threads(), self));
    // On Linux the main thread's id equals the process id.
    EXPECT_TRUE(Contains(Threads(), static_cast<uint32_t>(getpid())));

    uint32_t worker = 0;
    {
        CountingThread thread;
        worker = thread.Id();
        EXPECT_TRUE(Contains(Threads(), worker));
    }
    EXPECT_FALSE(Contains(Threads(), worker));

    uint32_t one[1] = {0};
    // The result is the number of ids written, not the number of threads: with room for one it is
    // 1.
    EXPECT_EQ(ListThreads(one, 1), 1u);
    EXPECT_NE(one[0], 0u);
    EXPECT_EQ(ListThreads(one, 0), 0u);
    EXPECT_EQ(ListThreads(nullptr, 4), 0u);
}

// Suspends are counted: two suspends take the count to 2, the first resume leaves 1 and the thread
// parked, the second reaches 0 and lets it run. A further resume has nothing to undo and is
// refused.
TEST(MachStandIn, SuspendHoldsThreadUntilLastResume)
{
    CountingThread thread;
    ASSERT_TRUE(SuspendThread(thread.Id()));
    EXPECT_TRUE(StaysStill(thread));
    ASSERT_TRUE(SuspendThread(thread.Id())); // nested
    EXPECT_TRUE(ResumeThread(thread.Id()));
    EXPECT_TRUE(StaysStill(thread));
    EXPECT_TRUE(ResumeThread(thread.Id()));
    EXPECT_TRUE(Moves(thread));
    EXPECT_FALSE(ResumeThread(thread.Id()));
    // Parking again after a resume works.
    ASSERT_TRUE(SuspendThread(thread.Id()));
    EXPECT_TRUE(StaysStill(thread));
    EXPECT_TRUE(ResumeThread(thread.Id()));
    EXPECT_TRUE(Moves(thread));
}

TEST(MachStandIn, SuspendRefusals)
{
    EXPECT_FALSE(SuspendThread(CurrentThreadId()));
    EXPECT_FALSE(SuspendThread(0));
    EXPECT_FALSE(SuspendThread(0x7FFFFFF0)); // no such thread
    EXPECT_FALSE(ResumeThread(CurrentThreadId()));
    EXPECT_FALSE(ResumeThread(0));
}

TEST(MachStandIn, StateOfParkedThread)
{
    CountingThread thread;
    Platform::Dyld::SymbolFacts counting;
    ASSERT_TRUE(Platform::Dyld::FindProcessSymbol("quaver_test_mach_count", &counting));
    ThreadState state;
    ASSERT_TRUE(SuspendThread(thread.Id()));
    ASSERT_TRUE(GetThreadState(thread.Id(), &state));
    // Reading the state of a parked thread keeps it parked.
    EXPECT_TRUE(StaysStill(thread));
    EXPECT_TRUE(ResumeThread(thread.Id()));
    EXPECT_TRUE(Moves(thread));

    // The thread stood in its counting loop (or in the atomic operations it calls) on its own
    // stack.
    uint64_t start = 0, end = 0;
    bool readable = false;
    // The saved stack pointer must lie in a mapped region, which a stale or empty state would
    // hardly satisfy.
    ASSERT_TRUE(FindRegion(state.rsp, &start, &end, &readable));
    EXPECT_TRUE(readable);
    EXPECT_NE(state.rip, 0u);
    // The low two bits of the selector hold the privilege level; 0x33, for example, gives 3.
    EXPECT_EQ(state.cs & 3, 3u); // user mode

    FloatState floats;
    // The thread was resumed above, so this reads the state of a running thread, and the Moves
    // check after it shows that it was left running.
    ASSERT_TRUE(GetFloatState(thread.Id(), &floats));
    EXPECT_NE(floats.mxcsrMask, 0u);
    EXPECT_TRUE(Moves(thread));

    // The calling thread reads its own state.
    int local = 0;
    ASSERT_TRUE(GetThreadState(CurrentThreadId(), &state));
    ASSERT_TRUE(FindRegion(reinterpret_cast<uint64_t>(&local), &start, &end, nullptr));
    // The region holding a local variable is this thread's stack, so the captured stack pointer
    // must fall inside it.
    EXPECT_GE(state.rsp, start);
    EXPECT_LT(state.rsp, end);
    EXPECT_FALSE(GetThreadState(0, &state));
}

TEST(MachStandIn, SelectorsUnpackFromContext)
{
    ucontext_t context;
    memset(&context, 0, sizeof(context));
    // One register slot packs three 16-bit selectors: cs in bits 0 to 15, gs from 16, fs from 32.
    // The fs value is widened to greg_t first because shifting an int by 32 is undefined.
    context.uc_mcontext.gregs[REG_CSGSFS] = 0x33 | (0x63 << 16) | (greg_t{0x2b} << 32);
    context.uc_mcontext.gregs[REG_RSI] = 0x77;
    ThreadState state;
    ThreadStateFromContext(&context, &state);
    EXPECT_EQ(state.cs, 0x33u);
    EXPECT_EQ(state.gs, 0x63u);
    EXPECT_EQ(state.fs, 0x2bu);
    EXPECT_EQ(state.rsi, 0x77u);
    FloatState floats;
    // The zeroed context has a null fpregs pointer, so there is no floating-point state to give.
    EXPECT_FALSE(FloatStateFromContext(&context, &floats));

    // A captured context carries its own copy of the floating-point area.
    struct _libc_fpstate area;
    memset(&area, 0, sizeof(area));
    area.mxcsr = 0x1f80;
    context.uc_mcontext.fpregs = &area;
    ThreadContext record;
    ThreadContextCapture(&context, &record);
    // Clearing the source after the capture shows that the record holds its own values: 0x1f80
    // must still come back.
    area.mxcsr = 0;
    // After ThreadContextUcontext has run on the copy, fpregs must point at the copy's own
    // floatArea, not at the one in the record it was copied from.
    ThreadContext copy = record;
    ASSERT_TRUE(FloatStateFromContext(ThreadContextUcontext(&copy), &floats));
    EXPECT_EQ(floats.mxcsr, 0x1f80u);
    EXPECT_EQ(copy.context.uc_mcontext.fpregs, &copy.floatArea);
}

namespace {

struct MaskedThread
{
    std::atomic<uint32_t> id{0};
    std::atomic<int> phase{0}; // 1: signals blocked, 2: told to unblock, 3: unblocked
    std::atomic<bool> stop{false};
};

void* RunMasked(void* raw)
{
    auto* state = static_cast<MaskedThread*>(raw);
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    // Signals are blocked before the id is published, so the test cannot reach the thread while it
    // could still take the park signal.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    state->id.store(CurrentThreadId());
    // Stored after the id, so whoever sees phase 1 can rely on the id.
    state->phase.store(1);
    while (state->phase.load() != 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Set only once the old mask is back, so the next suspend meets a thread that can take the
    // signal.
    state->phase.store(3);
    while (!state->stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
}

} // namespace

TEST(MachStandIn, ThreadThatBlocksTheParkSignalIsNotParkedAndLaterIs)
{
    MaskedThread state;
    pthread_t handle;
    ASSERT_EQ(pthread_create(&handle, nullptr, RunMasked, &state), 0);
    ASSERT_TRUE(WaitUntil([&] { return state.phase.load() == 1; }));
    // The suspend has to give up and return false, not wait for a thread that cannot answer.
    EXPECT_FALSE(SuspendThread(state.id.load()));
    ThreadState registers;
    EXPECT_FALSE(GetThreadState(state.id.load(), &registers));

    // The signals that came too late find no request when they arrive and change nothing.
    state.phase.store(2);
    ASSERT_TRUE(WaitUntil([&] { return state.phase.load() == 3; }));
    ASSERT_TRUE(SuspendThread(state.id.load()));
    EXPECT_TRUE(GetThreadState(state.id.load(), &registers));
    EXPECT_TRUE(ResumeThread(state.id.load()));
    state.stop.store(true);
    // The thread uses the state on this stack frame, so it must have ended before the test
    // returns.
    pthread_join(handle, nullptr);
}

TEST(MachStandIn, ThreadsParkingEachOtherDoNotDeadlock)
{
    // Each thread parks the other while it holds the park signal off; at worst a park is refused.
    std::atomic<uint32_t> ids[2] = {0, 0};
    std::atomic<int> ready{0};
    std::atomic<int> parked{0};
    auto run = [&](int self) {
        ids[self].store(CurrentThreadId());
        ready.fetch_add(1);
        // Both ids must be stored before either thread reads the other's; an id of 0 would just be
        // refused.
        while (ready.load() < 2) {
        }
        for (int i = 0; i < 5; ++i) {
            ParkSignalGuard guard;
            if (SuspendThread(ids[1 - self].load())) {
                parked.fetch_add(1);
                // Only a successful suspend is undone, which keeps the counts balanced.
                ResumeThread(ids[1 - self].load());
            }
        }
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    // Two threads with five rounds each give at most 10 parks, and 0 is allowed; the real check is
    // that both joins return.
    EXPECT_LE(parked.load(), 10);
}

TEST(MachStandIn, SafeMemoryReads)
{
    const uint64_t words[2] = {0x1122334455667788ull, 42};
    uint64_t copy[2] = {};
    EXPECT_TRUE(ReadMemory(reinterpret_cast<uint64_t>(words), copy, sizeof(copy)));
    EXPECT_EQ(copy[0], words[0]);
    uint64_t word = 0;
    EXPECT_TRUE(ReadWord(reinterpret_cast<uint64_t>(&words[1]), &word));
    EXPECT_EQ(word, 42u);

    // Two pages, the second inaccessible: reads into it fail, also when they start in the first.
    const long page = sysconf(_SC_PAGESIZE);
    char* block = static_cast<char*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(block, MAP_FAILED);
    ASSERT_EQ(mprotect(block + page, page, PROT_NONE), 0);
    const uint64_t base = reinterpret_cast<uint64_t>(block);
    char bytes[16];
    // The last 16 bytes of the first page are readable. Starting 8 bytes later, half the range
    // lies in the second page and the whole read fails.
    EXPECT_TRUE(ReadMemory(base + page - 16, bytes, 16));
    EXPECT_FALSE(ReadMemory(base + page - 8, bytes, 16));
    EXPECT_FALSE(ReadMemory(base + page, bytes, 1));
    EXPECT_FALSE(ReadWord(0, &word));
    EXPECT_FALSE(ReadWord(8, &word));
    // A length of zero succeeds even at address 0, as nothing is touched.
    EXPECT_TRUE(ReadMemory(0, bytes, 0));
    EXPECT_FALSE(ReadMemory(base, nullptr, 4));

    uint64_t start = 0, end = 0;
    bool readable = true;
    ASSERT_TRUE(FindRegion(base + page + 5, &start, &end, &readable));
    EXPECT_FALSE(readable);
    // The protection change splits the mapping, so the second region starts exactly at the page
    // border.
    EXPECT_EQ(start, base + page);
    ASSERT_TRUE(FindRegion(base + 5, &start, &end, &readable));
    EXPECT_TRUE(readable);
    // Only bounds are checked, because the kernel may merge the first page with a neighbouring
    // mapping of equal protection.
    EXPECT_LE(start, base);
    EXPECT_GE(end, base + page);
    munmap(block, 2 * page);
    // Every output pointer may be null when only the answer matters.
    EXPECT_FALSE(FindRegion(base + 5, nullptr, nullptr, nullptr));
}

TEST(MachStandIn, SignalRestorerLiesInTheCLibrary)
{
    const uint64_t restorer = SignalRestorerAddress();
    ASSERT_NE(restorer, 0u);
    Platform::Dyld::ImageFacts image;
    ASSERT_TRUE(Platform::Dyld::ImageContaining(restorer, &image));
    char path[1025];
    ASSERT_TRUE(Platform::Dyld::ImagePath(image, path, sizeof(path)));
    EXPECT_NE(strstr(path, "/libc.so"), nullptr) << path;
    // The C library keeps some real-time signals for itself, and SIGRTMIN is the first one left to
    // programs.
    EXPECT_GE(ParkSignal(), SIGRTMIN);
    EXPECT_LE(ParkSignal(), SIGRTMAX);
}
