// Stack traces with a window over long stacks.
//
// With capacity K and w = the integer part of 0.75 K, the first K - w slots keep the first frames
// of the walk (the innermost calls, where the thread stands) and the last w slots slide, keeping
// the last frames reached (the outermost callers). Every frame is numbered by its position in the
// walk, so a gap in the depths shows how many frames were left out.
//
// The calling thread and parked threads are walked with libunwind from a machine context (the
// unwind tables follow frames through the C library, which keeps no frame pointers, and through
// signal frames); the frame-pointer chain serves caller-given start frames and takes over when
// libunwind cannot step on.
#include "quaver/DebugHelp.h"

#include "Platform/Dyld/Images.h"
#include "Platform/Mach/Memory.h"
#include "Platform/Mach/ThreadList.h"
#include "Platform/Mach/ThreadPark.h"
#include "Platform/Mach/ThreadState.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cstring>

namespace quaver {

namespace {

// A walk stops after this many frames even when the chain goes on (a looping chain).
constexpr uint64_t k_MaxWalk = uint64_t{1} << 20;

class FrameWindow
{
public:
    FrameWindow(dbghelp_stack_frame* frames, uint32_t capacity, uint32_t skip)
        : m_Frames(frames), m_Capacity(capacity),
          m_Window(static_cast<uint32_t>(capacity * 3ull / 4ull)), m_Skip(skip)
    {}

    // False once the walk has gone on long enough.
    bool Add(const dbghelp_stack_frame& frame)
    {
        if (m_Skip > 0) {
            --m_Skip;
            return true;
        }
        const uint64_t n = m_Numbered++;
        dbghelp_stack_frame kept = frame;
        kept.depth = static_cast<uint32_t>(n);
        if (n < m_Capacity) {
            m_Frames[n] = kept;
        } else if (m_Window > 0) {
            // (A capacity of 1 has no sliding part: it keeps the first frame only.)
            const uint32_t first = m_Capacity - m_Window;
            memmove(&m_Frames[first], &m_Frames[first + 1],
                    (m_Window - 1) * sizeof(dbghelp_stack_frame));
            m_Frames[m_Capacity - 1] = kept;
        }
        return m_Numbered < k_MaxWalk;
    }

    uint32_t Count() const
    {
        return m_Numbered < m_Capacity ? static_cast<uint32_t>(m_Numbered) : m_Capacity;
    }

private:
    dbghelp_stack_frame* m_Frames;
    uint32_t m_Capacity;
    uint32_t m_Window;
    uint32_t m_Skip;
    uint64_t m_Numbered = 0;
};

void WalkFramePointers(dbghelp_stack_frame current, FrameWindow* window)
{
    dbghelp_stack_frame next;
    while (dbhhelp_get_next_stack_frame(&current, &next) && window->Add(next)) {
        current = next;
    }
}

// Walks from a machine context: a signal context of a parked thread, or the calling thread's own.
void WalkContext(ucontext_t* context, bool signalContext, FrameWindow* window)
{
    unw_cursor_t cursor;
    const int started = signalContext ? unw_init_local2(&cursor, context, UNW_INIT_SIGNAL_FRAME)
                                      : unw_init_local(&cursor, context);
    if (started < 0) {
        const greg_t* registers = context->uc_mcontext.gregs;
        const dbghelp_stack_frame start{static_cast<uint64_t>(registers[REG_RIP]),
                                        static_cast<uint64_t>(registers[REG_RBP]),
                                        static_cast<uint64_t>(registers[REG_RSP]), 0, 0};
        if (window->Add(start)) {
            WalkFramePointers(start, window);
        }
        return;
    }
    bool first = true;
    bool afterSignalFrame = false;
    // The registers a walk resumes with after a frame in no module; the cursor reads them from
    // here, so they live as long as the walk.
    ucontext_t resumed;
    for (;;) {
        unw_word_t pc = 0;
        unw_word_t stackPointer = 0;
        unw_word_t framePointer = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &pc);
        unw_get_reg(&cursor, UNW_REG_SP, &stackPointer);
        unw_get_reg(&cursor, UNW_X86_64_RBP, &framePointer);
        if (pc == 0 && !first) {
            return;
        }
        // The return address of a called frame sits just below the stack pointer its caller
        // resumes with; the first frame and a frame interrupted by a signal have none.
        const uint64_t returnSlot =
            first || afterSignalFrame ? stackPointer : stackPointer - sizeof(uint64_t);
        const dbghelp_stack_frame frame{pc, framePointer, returnSlot, 0,
                                        first || afterSignalFrame ? 0u : 1u};
        if (!window->Add(frame)) {
            return;
        }
        first = false;
        afterSignalFrame = unw_is_signal_frame(&cursor) > 0;
        Platform::Dyld::ImageFacts image;
        if (!afterSignalFrame && !Platform::Dyld::ImageContaining(pc, &image)) {
            // Code in no module (a call through a garbage pointer) has set up no frame of its
            // own: its caller's return address is the word at the stack pointer, the caller
            // resumes just above it, and every other register (the frame pointer too) is still
            // the caller's.
            uint64_t caller = 0;
            if (!Platform::Mach::ReadWord(stackPointer, &caller) || caller == 0) {
                return;
            }
            resumed = *context;
            greg_t* registers = resumed.uc_mcontext.gregs;
            const struct
            {
                int slot;
                unw_regnum_t number;
            } kept[] = {{REG_RBX, UNW_X86_64_RBX}, {REG_RBP, UNW_X86_64_RBP},
                        {REG_R12, UNW_X86_64_R12}, {REG_R13, UNW_X86_64_R13},
                        {REG_R14, UNW_X86_64_R14}, {REG_R15, UNW_X86_64_R15}};
            for (const auto& entry : kept) {
                unw_word_t value = 0;
                if (unw_get_reg(&cursor, entry.number, &value) == 0) {
                    registers[entry.slot] = static_cast<greg_t>(value);
                }
            }
            registers[REG_RIP] = static_cast<greg_t>(caller);
            registers[REG_RSP] = static_cast<greg_t>(stackPointer + sizeof(uint64_t));
            if (unw_init_local(&cursor, &resumed) < 0) {
                return;
            }
            continue;
        }
        const int stepped = unw_step(&cursor);
        if (stepped == 0) {
            return;
        }
        if (stepped < 0) {
            WalkFramePointers(frame, window);
            return;
        }
    }
}

} // namespace

uint32_t dbghelp_trace_stack_with_start_frame(const dbghelp_stack_frame* start,
                                              dbghelp_stack_frame* frames, uint32_t capacity)
{
    if (start == nullptr || frames == nullptr || capacity == 0) {
        return 0;
    }
    FrameWindow window(frames, capacity, 0);
    if (window.Add(*start)) {
        WalkFramePointers(*start, &window);
    }
    return window.Count();
}

__attribute__((noinline)) uint32_t
dbghelp_trace_stack(uint32_t thread, uint32_t skip, dbghelp_stack_frame* frames, uint32_t capacity)
{
    if (thread == 0 || frames == nullptr || capacity == 0) {
        return 0;
    }
    if (thread == Platform::Mach::CurrentThreadId()) {
        // One more frame is dropped: this function's own.
        FrameWindow window(frames, capacity, skip + 1);
        unw_context_t context;
        if (unw_getcontext(&context) == 0) {
            WalkContext(&context, false, &window);
        } else {
            dbghelp_stack_frame start;
            if (dbghelp_get_current_stack_frame(thread, &start) && window.Add(start)) {
                WalkFramePointers(start, &window);
            }
        }
        return window.Count();
    }
    FrameWindow window(frames, capacity, skip);
    // The thread stays parked for the whole walk; while this thread holds it, it cannot be parked
    // itself.
    Platform::Mach::ParkSignalGuard guard;
    Platform::Mach::ThreadContext context;
    const bool parked = Platform::Mach::SuspendThread(thread);
    if (parked && Platform::Mach::GetThreadContext(thread, &context)) {
        WalkContext(Platform::Mach::ThreadContextUcontext(&context), true, &window);
    } else {
        window.Add(dbghelp_stack_frame{0, 0, 0, 0, 0});
    }
    if (parked) {
        Platform::Mach::ResumeThread(thread);
    }
    return window.Count();
}

} // namespace quaver
