// Tests of the crash library's stack walking: the window over long stacks, the stack block, walks
// of the calling thread and of parked threads (through the C library and signal frames), stack
// signatures and the search for the thread that stands in a function.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Dyld/Symbols.h"
#include "Platform/Mach/ThreadPark.h"
#include "QuaverTestSupport.h"
#include "quaver/DebugHelp.h"

using quaver::dbghelp_stack_frame;
using namespace QuaverTest;

// C linkage gives the plain names that the tests compare, default visibility lets the loader find
// them, and noinline gives each function a frame of its own. Without any one of these a chain
// could not be recognised by name.
#define QUAVER_TEST_EXPORT extern "C" __attribute__((noinline, visibility("default")))

extern "C" {
// Declared ahead because some are called above their definitions: SpinThread uses
// quaver_test_spin_caller and RaiseThread uses quaver_test_raise_caller before either is defined.
uint32_t quaver_test_recurse(int remaining, dbghelp_stack_frame* frames, uint32_t capacity);
uint32_t quaver_test_self_chain_a(bool framePointers, dbghelp_stack_frame* frames,
                                  uint32_t capacity);
uint32_t quaver_test_self_chain_b(bool framePointers, dbghelp_stack_frame* frames,
                                  uint32_t capacity);
uint32_t quaver_test_self_chain_c(bool framePointers, dbghelp_stack_frame* frames,
                                  uint32_t capacity);
void quaver_test_spin();
void quaver_test_spin_caller();
void quaver_test_raise_caller();
}

QUAVER_TEST_EXPORT uint32_t quaver_test_recurse(int remaining, dbghelp_stack_frame* frames,
                                                uint32_t capacity)
{
    // The call with remaining == 1 takes the trace, so starting with 200 puts 200 frames of this
    // function on the stack while the walk runs.
    const uint32_t count = remaining > 1 ? quaver_test_recurse(remaining - 1, frames, capacity)
                                         : quaver::dbghelp_trace_stack(quaver::GetCurrentThreadId(),
                                                                       0, frames, capacity);
    // Work after the call keeps the compiler from turning it into a tail jump, which would drop
    // this function's frame from the trace. The empty asm statements after the calls in the other
    // chain functions serve the same end.
    asm volatile("");
    return count;
}

// The innermost link walks the calling thread's stack, with the unwinder or along the frame
// pointers from its own start frame.
QUAVER_TEST_EXPORT uint32_t quaver_test_self_chain_c(bool framePointers,
                                                     dbghelp_stack_frame* frames, uint32_t capacity)
{
    uint32_t count = 0;
    // The frame-pointer walk needs a start frame first; if that cannot be had, count stays 0 and
    // the test's minimum count fails. The other branch leaves the choice of start to
    // dbghelp_trace_stack.
    if (framePointers) {
        dbghelp_stack_frame start;
        if (quaver::dbghelp_get_current_stack_frame(quaver::GetCurrentThreadId(), &start)) {
            count = quaver::dbghelp_trace_stack_with_start_frame(&start, frames, capacity);
        }
    } else {
        count = quaver::dbghelp_trace_stack(quaver::GetCurrentThreadId(), 0, frames, capacity);
    }
    asm volatile("");
    return count;
}

QUAVER_TEST_EXPORT uint32_t quaver_test_self_chain_b(bool framePointers,
                                                     dbghelp_stack_frame* frames, uint32_t capacity)
{
    const uint32_t count = quaver_test_self_chain_c(framePointers, frames, capacity);
    asm volatile("");
    return count;
}

QUAVER_TEST_EXPORT uint32_t quaver_test_self_chain_a(bool framePointers,
                                                     dbghelp_stack_frame* frames, uint32_t capacity)
{
    // The nesting runs a, b, c, so a walk that starts in c must list c, b and a in that order.
    const uint32_t count = quaver_test_self_chain_b(framePointers, frames, capacity);
    asm volatile("");
    return count;
}

namespace {

// A frame-pointer chain of `count` frames laid out in memory: frame n has pc 0x1000 + n, and the
// last frame's saved frame pointer is 0.
class SyntheticChain
{
public:
    // Each frame takes two words, the saved frame pointer and the return address, as a function
    // with a frame pointer leaves them on the stack. A frame's pc is stored in the frame below it
    // in depth: for i = 11, word 22 points at word 24 and word 23 holds 0x100C, the pc of frame
    // 12. The loop stops before the last pair, whose zeros end the chain.
    explicit SyntheticChain(uint32_t count) : m_Words(2 * count, 0)
    {
        for (uint32_t i = 0; i + 1 < count; ++i) {
            m_Words[2 * i] = reinterpret_cast<uint64_t>(&m_Words[2 * (i + 1)]);
            m_Words[2 * i + 1] = 0x1000 + i + 1;
        }
    }
    // The frame holds a raw address into m_Words, so the chain object must outlive every walk that
    // starts from it. A copied chain would still link into the storage of the original.
    dbghelp_stack_frame Start() const
    {
        return dbghelp_stack_frame{0x1000, reinterpret_cast<uint64_t>(m_Words.data()), 0, 0, 0};
    }

private:
    std::vector<uint64_t> m_Words;
};

// A final newline adds no empty line, while empty lines inside the text are kept, so indices into
// the result match the printed lines.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// The expected line for an address with neither module nor name; the synthetic pcs are of this
// kind. The 36 spaces are the padding that the formatter writes for the empty columns.
std::string AddressOnlyLine(uint32_t depth, uint64_t address)
{
    char line[64];
    snprintf(line, sizeof(line), "%3u 0x%016llX", depth, static_cast<unsigned long long>(address));
    return std::string(line) + std::string(36, ' ');
}

} // namespace

TEST(CrashLib, WindowKeepsFirstQuarterAndLastFramesOfLongStack)
{
    SyntheticChain chain(200);
    const dbghelp_stack_frame start = chain.Start();
    dbghelp_stack_frame frames[50];
    ASSERT_EQ(quaver::dbghelp_trace_stack_with_start_frame(&start, frames, 50), 50u);
    for (uint32_t slot = 0; slot < 50; ++slot) {
        // With capacity 50 the last 37 slots (three quarters, rounded down) hold the outermost
        // frames and the first 13 the innermost. A chain of 200 loses 150 frames, so slot 13 holds
        // depth 163 and slot 49 holds depth 199.
        const uint32_t depth = slot < 13 ? slot : slot + 150;
        EXPECT_EQ(frames[slot].depth, depth) << "slot " << slot;
        EXPECT_EQ(frames[slot].pc, 0x1000u + depth) << "slot " << slot;
    }

    std::string text;
    quaver::dbghelp_log_thread_stack_frames(quaver::GetCurrentThreadId(), frames, 50, CollectText,
                                            &text, 0);
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 1u + 13u + 1u + 37u);
    EXPECT_EQ(lines[0].rfind("Thread 0x", 0), 0u);
    EXPECT_EQ(lines[13], AddressOnlyLine(12, 0x100C));
    EXPECT_EQ(lines[14], "...<skipped 150 frames>...");
    EXPECT_EQ(lines[15], AddressOnlyLine(163, 0x1000 + 163));
    EXPECT_EQ(lines[51], AddressOnlyLine(199, 0x1000 + 199));
}

TEST(CrashLib, WindowEdges)
{
    struct Case
    {
        uint32_t chainLength;
        uint32_t capacity;
        // The depths expected in slot order. The row whose chain length equals its capacity leaves
        // this empty, and the loop below fills it in.
        std::vector<uint32_t> depths;
    };
    const Case cases[] = {
        {5, 50, {0, 1, 2, 3, 4}}, // a short stack is kept whole
        {50, 50, {}},             // exactly full: depths 0-49
        {10, 2, {0, 9}},          // w = 1: the first frame and the last one
        {10, 4, {0, 7, 8, 9}},    // w = 3
        {10, 0, {}},              // capacity 0 stores nothing
    };
    for (const Case& c : cases) {
        SyntheticChain chain(c.chainLength);
        const dbghelp_stack_frame start = chain.Start();
        // One element more than the capacity keeps the array non-empty, and so data() usable, in
        // the row with capacity 0.
        std::vector<dbghelp_stack_frame> frames(c.capacity + 1);
        const uint32_t count =
            quaver::dbghelp_trace_stack_with_start_frame(&start, frames.data(), c.capacity);
        std::vector<uint32_t> expected = c.depths;
        // Holds only for the 50/50 row: a stack that just fills the array must keep every frame,
        // with no gap.
        if (c.chainLength == c.capacity) {
            for (uint32_t i = 0; i < c.capacity; ++i) {
                expected.push_back(i);
            }
        }
        ASSERT_EQ(count, expected.size()) << c.chainLength << "/" << c.capacity;
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(frames[i].depth, expected[i]) << c.chainLength << "/" << c.capacity;
        }
    }

    dbghelp_stack_frame frames[4];
    // No room, no thread and no start frame all give a count of 0.
    EXPECT_EQ(quaver::dbghelp_trace_stack(quaver::GetCurrentThreadId(), 0, frames, 0), 0u);
    EXPECT_EQ(quaver::dbghelp_trace_stack(0, 0, frames, 4), 0u);
    EXPECT_EQ(quaver::dbghelp_trace_stack_with_start_frame(nullptr, frames, 4), 0u);
}

TEST(CrashLib, FramePointerStepRefusesBrokenChains)
{
    // The saved frame pointer must lie above the frame and be aligned; an unreadable frame ends.
    alignas(16) uint64_t words[4] = {};
    const uint64_t base = reinterpret_cast<uint64_t>(words);
    const struct
    {
        uint64_t savedFramePointer;
        bool accepted;
    } cases[] = {
        {base + 16, true},  {base, false}, // not above
        {base - 16, false},                // below
        {base + 20, false},                // not a multiple of 8
        {0, false},
    };
    for (const auto& c : cases) {
        // The two words form one frame at base: the saved frame pointer, which varies by case, and
        // the return address. The accepted value base + 16 is the first address above this pair.
        words[0] = c.savedFramePointer;
        words[1] = 0x4242;
        const dbghelp_stack_frame frame{0x1000, base, 0, 5, 0};
        dbghelp_stack_frame next{};
        EXPECT_EQ(quaver::dbhhelp_get_next_stack_frame(&frame, &next), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(next.pc, 0x4242u);
            EXPECT_EQ(next.framePointer, c.savedFramePointer);
            // The return address is read from the word after the saved frame pointer, hence base +
            // 8, and the depth goes on from the 5 given in the frame.
            EXPECT_EQ(next.returnSlot, base + 8);
            EXPECT_EQ(next.depth, 6u);
        }
    }
    // Address 8 is a multiple of 8, so alignment is not what ends this walk. It lies in the lowest
    // page, which is normally not mapped, and the step must return false there and not fault.
    const dbghelp_stack_frame unreadable{0x1000, 8, 0, 0, 0};
    dbghelp_stack_frame next{};
    EXPECT_FALSE(quaver::dbhhelp_get_next_stack_frame(&unreadable, &next));
}

TEST(CrashLib, DeepRecursionOfCallingThreadIsWindowed)
{
    dbghelp_stack_frame frames[50];
    const uint32_t count = quaver_test_recurse(200, frames, 50);
    ASSERT_EQ(count, 50u);
    for (uint32_t slot = 0; slot < 13; ++slot) {
        EXPECT_EQ(frames[slot].depth, slot);
        EXPECT_EQ(SymbolName(frames[slot].pc), "quaver_test_recurse") << "slot " << slot;
    }
    // The window holds the outermost 37 frames, consecutive up to the last one reached.
    const uint32_t total = frames[49].depth + 1;
    // The test body and its callers lie outside the 200 recursive frames, so the total is larger,
    // by an amount that depends on the test runner. The checks below work from the measured total.
    EXPECT_GT(total, 200u);
    for (uint32_t slot = 13; slot < 50; ++slot) {
        // With a total of 220, for example, slot 13 holds depth 183 and slot 49 holds depth 219.
        EXPECT_EQ(frames[slot].depth, total - 50 + slot);
    }

    std::string text;
    quaver::dbghelp_log_thread_stack_frames(quaver::GetCurrentThreadId(), frames, count,
                                            CollectText, &text, 0);
    const std::string gap = "...<skipped " + std::to_string(total - 50) + " frames>...\n";
    EXPECT_NE(text.find(gap), std::string::npos) << text;
}

TEST(CrashLib, CallingThreadTraceStartsAtTheCaller)
{
    // Both walks of the calling thread start at the function that asked, then name its callers.
    for (const bool framePointers : {false, true}) {
        dbghelp_stack_frame frames[50];
        const uint32_t count = quaver_test_self_chain_a(framePointers, frames, 50);
        // Four frames are the least that the fixed indices 0 to 3 below need.
        ASSERT_GE(count, 4u);
        const std::vector<std::string> names = FrameNames(frames, count);
        EXPECT_EQ(names[0], "quaver_test_self_chain_c") << framePointers;
        EXPECT_EQ(names[1], "quaver_test_self_chain_b") << framePointers;
        EXPECT_EQ(names[2], "quaver_test_self_chain_a") << framePointers;
        EXPECT_EQ(names[3], "CrashLib_CallingThreadTraceStartsAtTheCaller_Test::TestBody()")
            << framePointers;
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(frames[i].depth, i);
        }
    }

    // Skipped frames get no number.
    dbghelp_stack_frame skipped[4];
    ASSERT_GE(quaver::dbghelp_trace_stack(quaver::GetCurrentThreadId(), 1, skipped, 4), 1u);
    EXPECT_EQ(skipped[0].depth, 0u);
    // Skipping one frame removes this test body, so the first frame kept is its caller, numbered
    // 0.
    EXPECT_NE(SymbolName(skipped[0].pc),
              "CrashLib_CallingThreadTraceStartsAtTheCaller_Test::TestBody()");
}

TEST(CrashLib, ParkedWorkerChainIsNamedInOrder)
{
    BlockedWorker worker;
    // The worker must have come to rest before it is walked; while it still moved, the frames
    // would depend on timing.
    ASSERT_TRUE(worker.WaitBlockedAt(1));
    dbghelp_stack_frame frames[50];
    const uint32_t count = quaver::dbghelp_trace_stack(worker.Thread(), 0, frames, 50);
    const std::vector<std::string> names = FrameNames(frames, count);
    // The chain is searched for and not expected at index 0, because the functions in which the
    // worker blocks lie deeper than quaver_test_chain_c.
    const int c = FindName(names, "quaver_test_chain_c");
    ASSERT_GE(c, 0) << ::testing::PrintToString(names);
    EXPECT_EQ(FindName(names, "quaver_test_chain_b", c), c + 1);
    EXPECT_EQ(FindName(names, "quaver_test_chain_a", c), c + 2);

    // The logged block names the worker's thread and its frames in the same order.
    std::string text;
    quaver::dbghelp_log_thread_stack_trace(worker.Thread(), CollectText, &text, 0, 1);
    char header[32];
    snprintf(header, sizeof(header), "Thread 0x%08X", worker.Thread());
    EXPECT_EQ(text.rfind(header, 0), 0u);
    const size_t cLine = text.find(" quaver_test_chain_c");
    const size_t bLine = text.find(" quaver_test_chain_b");
    const size_t aLine = text.find(" quaver_test_chain_a");
    ASSERT_NE(cLine, std::string::npos) << text;
    EXPECT_LT(cLine, bLine);
    EXPECT_LT(bLine, aLine);
    const size_t modules = text.find("\nModules\n");
    ASSERT_NE(modules, std::string::npos);
    // The search begins at the Modules heading because frame lines quote the module identifier too
    // and would match earlier in the text.
    EXPECT_NE(text.find("\"quaver_tests\"", modules), std::string::npos) << text;
}

TEST(CrashLib, FindThreadWithSymbol)
{
    BlockedWorker worker;
    ASSERT_TRUE(worker.WaitBlockedAt(1));
    // The result is the id of the thread with that function on its stack. A value of 0 stands for
    // no match, as the unknown and the null name show.
    EXPECT_EQ(quaver::dbghelp_find_thread_with_symbol("quaver_test_chain_c"), worker.Thread());
    EXPECT_EQ(quaver::dbghelp_find_thread_with_symbol("quaver_test_other_place"), 0u);
    EXPECT_EQ(quaver::dbghelp_find_thread_with_symbol("quaver_test_no_such_function"), 0u);
    EXPECT_EQ(quaver::dbghelp_find_thread_with_symbol(nullptr), 0u);

    worker.MoveOn();
    // Waiting for the second place comes before the lookups, since right after MoveOn the worker
    // may still be on its way out of the chain.
    ASSERT_TRUE(worker.WaitBlockedAt(2));
    EXPECT_EQ(quaver::dbghelp_find_thread_with_symbol("quaver_test_other_place"), worker.Thread());
    EXPECT_EQ(quaver::dbghelp_find_thread_with_symbol("quaver_test_chain_c"), 0u);
}

TEST(CrashLib, StackSignatureFollowsTheStack)
{
    BlockedWorker worker;
    ASSERT_TRUE(worker.WaitBlockedAt(1));
    uint8_t first[16];
    uint8_t second[16];
    uint8_t moved[16];
    quaver::dbghelp_get_stack_signature(worker.Thread(), first);
    // The worker has not been told to move, so both signatures describe the same blocked stack and
    // must agree in all 16 bytes.
    ASSERT_TRUE(worker.WaitBlockedAt(1));
    quaver::dbghelp_get_stack_signature(worker.Thread(), second);
    EXPECT_EQ(memcmp(first, second, 16), 0);

    worker.MoveOn();
    ASSERT_TRUE(worker.WaitBlockedAt(2));
    quaver::dbghelp_get_stack_signature(worker.Thread(), moved);
    EXPECT_NE(memcmp(first, moved, 16), 0);
}

TEST(CrashLib, StackSignatureOfNoFramesIsDigestOfNothing)
{
    // Thread 0 has no frames: the digest covers no bytes (MD5 of the empty input).
    const uint8_t empty[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                               0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    uint8_t digest[16];
    quaver::dbghelp_get_stack_signature(0, digest);
    EXPECT_EQ(memcmp(digest, empty, 16), 0);
}

namespace {

// Shared by the test and its thread. The id stays 0 until the thread has blocked its signals, and
// the pipe is how the test lets it finish.
struct SignalBlockingThread
{
    std::atomic<uint32_t> thread{0};
    int pipe[2] = {-1, -1};
};

void* BlockEverySignalAndWait(void* raw)
{
    auto* state = static_cast<SignalBlockingThread*>(raw);
    sigset_t all;
    sigfillset(&all);
    // Signals are blocked before the id is published. Once the test sees a non-zero id, the thread
    // can no longer be interrupted for a walk; in the other order the walk might still get an
    // answer.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    state->thread.store(static_cast<uint32_t>(syscall(SYS_gettid)));
    char byte;
    // Blocks until the test writes one byte; a read broken off by a signal is started again.
    while (read(state->pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return nullptr;
}

} // namespace

TEST(CrashLib, ThreadThatDoesNotAnswerGivesOneZeroFrame)
{
    SignalBlockingThread state;
    ASSERT_EQ(pipe(state.pipe), 0);
    pthread_t handle;
    ASSERT_EQ(pthread_create(&handle, nullptr, BlockEverySignalAndWait, &state), 0);
    ASSERT_TRUE(WaitUntil([&] { return state.thread.load() != 0; }));

    dbghelp_stack_frame frames[50];
    // The fill pattern shows that the zeros checked below were written by the call and were not
    // there before.
    memset(frames, 0xAB, sizeof(frames));
    // No answer counts as one frame of zeros, which differs from the 0 frames that thread id 0
    // gives.
    ASSERT_EQ(quaver::dbghelp_trace_stack(state.thread.load(), 0, frames, 50), 1u);
    EXPECT_EQ(frames[0].pc, 0u);
    EXPECT_EQ(frames[0].framePointer, 0u);
    EXPECT_EQ(frames[0].returnSlot, 0u);
    EXPECT_EQ(frames[0].depth, 0u);

    dbghelp_stack_frame start;
    memset(&start, 0xAB, sizeof(start));
    // The call reports success here, so the result alone does not prove that a frame was obtained;
    // a pc of 0 tells the difference.
    EXPECT_TRUE(quaver::dbghelp_get_current_stack_frame(state.thread.load(), &start));
    EXPECT_EQ(start.pc, 0u);
    EXPECT_EQ(start.framePointer, 0u);

    std::vector<std::string> calls;
    quaver::dbghelp_log_thread_registers(state.thread.load(), CollectCalls, &calls);
    EXPECT_TRUE(calls.empty());
    // Starting at 1 makes sure that the 0 expected in sp comes from the call.
    uint64_t size = 1, base = 1, sp = 1;
    quaver::dbghelp_get_thread_stackinfo(state.thread.load(), &size, &base, &sp);
    EXPECT_EQ(sp, 0u);

    ASSERT_EQ(write(state.pipe[1], "x", 1), 1);
    // The thread works on the state object in this test's stack frame, so it must be joined before
    // the descriptors are closed and the test returns.
    pthread_join(handle, nullptr);
    close(state.pipe[0]);
    close(state.pipe[1]);
}

// A thread interrupted by a signal while it runs code with frame pointers: both walks from inside
// the handler pass the signal frame and reach the interrupted function and its caller.
namespace {

// Volatile, so that the spin loop reads it again on each pass and sees the test's write.
volatile int g_SpinStop = 0;
void* volatile g_SpinFrame = nullptr;
std::atomic<int> g_Spinning{0};
std::atomic<int> g_HandlerDone{0};
// A signal handler receives no context pointer, so the results go through globals. The test reads
// the arrays and counts only after it has seen g_HandlerDone become 1.
dbghelp_stack_frame g_PointerFrames[64];
uint32_t g_PointerCount = 0;
dbghelp_stack_frame g_UnwoundFrames[64];
uint32_t g_UnwoundCount = 0;

// Runs on the interrupted thread's own stack, so both walks treat it as the calling thread and
// have to cross the signal frame to reach the interrupted code.
void WalkInHandler(int)
{
    dbghelp_stack_frame start;
    if (quaver::dbghelp_get_current_stack_frame(quaver::GetCurrentThreadId(), &start)) {
        g_PointerCount = quaver::dbghelp_trace_stack_with_start_frame(&start, g_PointerFrames, 64);
    }
    g_UnwoundCount =
        quaver::dbghelp_trace_stack(quaver::GetCurrentThreadId(), 0, g_UnwoundFrames, 64);
    // Set last, so that the value 1 means both arrays and both counts are complete.
    g_HandlerDone.store(1);
}

void* SpinThread(void*)
{
    quaver_test_spin_caller();
    return nullptr;
}

} // namespace

QUAVER_TEST_EXPORT void quaver_test_spin()
{
    // Asking for the frame address keeps a frame pointer even in an optimised leaf function.
    g_SpinFrame = __builtin_frame_address(0);
    // Raised from inside the function, so the signal sent afterwards finds the thread here and not
    // still on its way in.
    g_Spinning.store(1);
    while (g_SpinStop == 0) {
    }
}

QUAVER_TEST_EXPORT void quaver_test_spin_caller()
{
    quaver_test_spin();
    asm volatile("");
}

TEST(CrashLib, WalksPassSignalFrames)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = WalkInHandler;
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // The flags keep their values when the test is repeated in the same process: a g_SpinStop left
    // at 1 would end the loop at once, and an old g_HandlerDone would end the wait too early.
    g_SpinStop = 0;
    g_Spinning.store(0);
    g_HandlerDone.store(0);
    pthread_t handle;
    ASSERT_EQ(pthread_create(&handle, nullptr, SpinThread, nullptr), 0);
    ASSERT_TRUE(WaitUntil([] { return g_Spinning.load() == 1; }));
    pthread_kill(handle, SIGUSR1);
    // The handler must finish before the spin is stopped; otherwise the function could return
    // before the signal arrives and would be missing from the walks.
    ASSERT_TRUE(WaitUntil([] { return g_HandlerDone.load() == 1; }));
    g_SpinStop = 1;
    pthread_join(handle, nullptr);
    // The earlier action is put back only after the join, when the thread can no longer take the
    // signal.
    sigaction(SIGUSR1, &previous, nullptr);

    // Frame-pointer walk: handler, the C library's signal return trampoline, then the
    // interrupted function from the saved context, then its caller.
    const uint64_t restorer = Platform::Mach::SignalRestorerAddress();
    ASSERT_NE(restorer, 0u);
    const std::vector<std::string> pointerNames = FrameNames(g_PointerFrames, g_PointerCount);
    int trampoline = -1;
    for (uint32_t i = 0; i < g_PointerCount; ++i) {
        // The trampoline is recognised by its address, so the test does not depend on the loader
        // having a name for it.
        if (g_PointerFrames[i].pc == restorer) {
            trampoline = static_cast<int>(i);
            break;
        }
    }
    ASSERT_GE(trampoline, 1) << ::testing::PrintToString(pointerNames);
    // The two frames after the trampoline are read below: with the trampoline at index 1 the last
    // index used is 3, which needs four frames.
    ASSERT_GE(g_PointerCount, static_cast<uint32_t>(trampoline + 3));
    EXPECT_EQ(pointerNames[trampoline + 1], "quaver_test_spin");
    EXPECT_EQ(pointerNames[trampoline + 2], "quaver_test_spin_caller");
    EXPECT_EQ(g_PointerFrames[trampoline + 1].depth, g_PointerFrames[trampoline].depth + 1);

    // Unwinder walk from the calling thread inside the handler: the same road.
    const std::vector<std::string> unwoundNames = FrameNames(g_UnwoundFrames, g_UnwoundCount);
    const int spin = FindName(unwoundNames, "quaver_test_spin");
    // The handler's frame lies deeper than the interrupted function, so the function cannot be at
    // index 0.
    ASSERT_GE(spin, 1) << ::testing::PrintToString(unwoundNames);
    EXPECT_EQ(unwoundNames[spin + 1], "quaver_test_spin_caller");
}

// A worker blocked in a signal handler entered through the C library's raise: the walk of the
// parked worker goes from the handler through the signal frame into raise and on to its caller.
namespace {

// The handler gets only a signal number, so the pipe it waits on has to be global.
int g_RaisePipe[2] = {-1, -1};
std::atomic<uint32_t> g_RaiseThread{0};
std::atomic<int> g_InRaiseHandler{0};

extern "C" __attribute__((noinline, visibility("default"))) void quaver_test_blocking_handler(int)
{
    g_InRaiseHandler.store(1);
    char byte;
    // Another signal that arrives during the wait makes read fail with EINTR. Without the retry
    // the handler would return and the frames under test would be gone.
    while (read(g_RaisePipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    asm volatile("");
}

void* RaiseThread(void*)
{
    g_RaiseThread.store(static_cast<uint32_t>(syscall(SYS_gettid)));
    quaver_test_raise_caller();
    return nullptr;
}

} // namespace

QUAVER_TEST_EXPORT void quaver_test_raise_caller()
{
    // raise sends the signal to the calling thread and returns only after the handler has, so
    // while the handler blocks, raise and this function stay on the stack beneath it.
    raise(SIGUSR2);
    asm volatile("");
}

TEST(CrashLib, ParkedWalkGoesThroughRaiseAndTheSignalFrame)
{
    ASSERT_EQ(pipe(g_RaisePipe), 0);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = quaver_test_blocking_handler;
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    g_InRaiseHandler.store(0);
    pthread_t handle;
    ASSERT_EQ(pthread_create(&handle, nullptr, RaiseThread, nullptr), 0);
    // The flag is set just before the read, so it alone does not prove that the thread has
    // stopped. State S, sleeping, is awaited as well.
    ASSERT_TRUE(WaitUntil([] {
        return g_InRaiseHandler.load() == 1 && ThreadStateLetter(g_RaiseThread.load()) == 'S';
    }));

    dbghelp_stack_frame frames[50];
    const uint32_t count = quaver::dbghelp_trace_stack(g_RaiseThread.load(), 0, frames, 50);
    // The thread is released only after the walk, and the handler is taken down after the join.
    // The results are compared last, so a failed name check leaves no blocked thread behind.
    ASSERT_EQ(write(g_RaisePipe[1], "x", 1), 1);
    pthread_join(handle, nullptr);
    sigaction(SIGUSR2, &previous, nullptr);
    close(g_RaisePipe[0]);
    close(g_RaisePipe[1]);

    const std::vector<std::string> names = FrameNames(frames, count);
    const int handler = FindName(names, "quaver_test_blocking_handler");
    ASSERT_GE(handler, 0) << ::testing::PrintToString(names);
    Platform::Dyld::SymbolFacts raiseSymbol;
    ASSERT_TRUE(Platform::Dyld::FindProcessSymbol("raise", &raiseSymbol));
    int inRaise = -1;
    // The search starts beyond the handler, towards the callers. A pc belongs to raise when its
    // distance from the symbol's start is below the symbol's size; testing pc >= start first keeps
    // the unsigned subtraction from wrapping.
    for (uint32_t i = static_cast<uint32_t>(handler) + 1; i < count; ++i) {
        if (frames[i].pc >= raiseSymbol.start &&
            frames[i].pc - raiseSymbol.start < raiseSymbol.size) {
            inRaise = static_cast<int>(i);
            break;
        }
    }
    ASSERT_GT(inRaise, handler) << ::testing::PrintToString(names);
    // The caller must be the very next frame, so the walk may neither lose nor invent one on
    // leaving raise.
    EXPECT_EQ(FindName(names, "quaver_test_raise_caller", inRaise), inRaise + 1)
        << ::testing::PrintToString(names);
}

// abort: a thread stopped inside abort (its SIGABRT handler blocks) is the thread found for the
// symbol "abort". Runs in a child process, since the C library's abort does not return.
namespace {

std::atomic<int> g_InAbortHandler{0};
std::atomic<uint32_t> g_AbortThread{0};

void BlockForever(int)
{
    g_InAbortHandler.store(1);
    // pause returns whenever a signal handler has run, so the loop is needed to keep the thread
    // here. If this handler returned, abort would go on and end the process before the search was
    // done.
    for (;;) {
        pause();
    }
}

void* AbortThread(void*)
{
    // Stored before abort, since nothing after that call runs; the parent function compares the
    // found id with this one.
    g_AbortThread.store(static_cast<uint32_t>(syscall(SYS_gettid)));
    abort();
}

// Reports through the exit code: 0 when the aborting thread was found, 1 when the search gave
// another id, 3 when the thread did not come to rest in the handler in time. _exit ends the
// process at once, without exit handlers and without waiting for the blocked thread.
[[noreturn]] void FindAbortingThread()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = BlockForever;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, nullptr);
    pthread_t handle;
    pthread_create(&handle, nullptr, AbortThread, nullptr);
    if (!WaitUntil([] {
            return g_InAbortHandler.load() == 1 && ThreadStateLetter(g_AbortThread.load()) == 'S';
        })) {
        _exit(3);
    }
    const uint32_t found = quaver::dbghelp_find_thread_with_symbol("abort");
    fprintf(stderr, "found %u, aborting thread %u\n", found, g_AbortThread.load());
    _exit(found == g_AbortThread.load() ? 0 : 1);
}

} // namespace

TEST(CrashLib, ThreadInsideAbortIsFound)
{
    // The threadsafe style starts the test program afresh for the child instead of running on in a
    // plain fork, which matters because threads from other code may exist by now.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(FindAbortingThread(), ::testing::ExitedWithCode(0), "");
}

TEST(CrashLib, LogAllThreads)
{
    BlockedWorker worker;
    ASSERT_TRUE(worker.WaitBlockedAt(1));
    char workerHeader[32];
    snprintf(workerHeader, sizeof(workerHeader), "Thread 0x%08X", worker.Thread());
    char selfHeader[32];
    snprintf(selfHeader, sizeof(selfHeader), "Thread 0x%08X", quaver::GetCurrentThreadId());

    std::string text;
    // The last argument names a thread to leave out; 0 leaves out none, and the second call below
    // passes the worker's id.
    quaver::dbghelp_log_all_threads(CollectText, &text, 0);
    const size_t self = text.find(selfHeader);
    ASSERT_NE(self, std::string::npos) << text;
    ASSERT_NE(text.find(workerHeader), std::string::npos);
    EXPECT_EQ(text.find("\nModules\n"), std::string::npos);
    // The calling thread's block starts at the caller of the logging function.
    const size_t firstFrame = text.find('\n', self) + 1;
    // Cuts out the line after the thread's header, which is its first frame.
    const std::string frameLine = text.substr(firstFrame, text.find('\n', firstFrame) - firstFrame);
    EXPECT_NE(frameLine.find(" CrashLib_LogAllThreads_Test::TestBody()"), std::string::npos)
        << frameLine;
    // Blocks are separated by an empty line pair; the last block has none after it.
    size_t headers = 0;
    for (size_t at = text.find("Thread 0x"); at != std::string::npos;
         at = text.find("Thread 0x", at + 1)) {
        ++headers;
    }
    size_t separators = 0;
    // The first newline ends the last line of a block and the next two are the empty lines, so the
    // pattern matches only where another header follows.
    for (size_t at = text.find("\n\n\nThread 0x"); at != std::string::npos;
         at = text.find("\n\n\nThread 0x", at + 1)) {
        ++separators;
    }
    // Two blocks have one separator, three have two. A missing separator, or a block without its
    // header, would upset the count.
    EXPECT_EQ(separators + 1, headers);
    EXPECT_NE(text.substr(text.size() - 2), "\n\n");

    std::string without;
    quaver::dbghelp_log_all_threads(CollectText, &without, worker.Thread());
    EXPECT_EQ(without.find(workerHeader), std::string::npos);
    EXPECT_NE(without.find(selfHeader), std::string::npos);
}

TEST(CrashLib, StackTraceOfCallingThreadStartsAtTheCaller)
{
    std::string text;
    quaver::dbghelp_log_thread_stack_trace(quaver::GetCurrentThreadId(), CollectText, &text, 0, 1);
    // The first line is the thread header, so the frames start after the first newline.
    const size_t firstFrame = text.find('\n') + 1;
    const std::string frameLine = text.substr(firstFrame, text.find('\n', firstFrame) - firstFrame);
    // Depth 0 in a three-column field, followed by the address; the library's own frames must not
    // take up the first numbers.
    EXPECT_EQ(frameLine.rfind("  0 0x", 0), 0u) << frameLine;
    EXPECT_NE(
        frameLine.find(" CrashLib_StackTraceOfCallingThreadStartsAtTheCaller_Test::TestBody()"),
        std::string::npos)
        << frameLine;
    // Modules of the frames, in address order, after the frames.
    const size_t modules = text.find("\nModules\n");
    ASSERT_NE(modules, std::string::npos);
    EXPECT_NE(text.find("\"quaver_tests\"", modules), std::string::npos);
    EXPECT_NE(text.find("\"libc.so.6\"", modules), std::string::npos);

    std::string nothing;
    // Thread 0 has no frames, and then neither a header nor a module list is written.
    quaver::dbghelp_log_thread_stack_trace(0, CollectText, &nothing, 0, 1);
    EXPECT_TRUE(nothing.empty());
}
