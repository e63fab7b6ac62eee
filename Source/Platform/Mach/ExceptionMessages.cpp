// Exception requests: the slots they travel in, sending and waiting for the answer, serving a
// port, and the records of the threads that stand in an exception.
//
// A request slot moves free -> filling -> posted -> taken -> answered -> free. The sender fills a
// free slot, posts it, writes its number to the port's pipe and waits on the slot's state; a
// server reads the number, takes the slot, runs its routine and answers. A sender that gives up
// leaves a posted slot abandoned (the server that reads its number frees it) and a taken one
// orphaned (the server frees it after answering), so a slot's number is never in a pipe while
// the slot is reused.
#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Platform/Mach/ExceptionInternal.h"
#include "Platform/Mach/Memory.h"

namespace Platform::Mach {

namespace {

constexpr uint32_t k_SlotCount = 64;
constexpr uint32_t k_FaultRecordCount = 64;

enum : uint32_t
{
    k_SlotFree = 0,
    k_SlotFilling = 1,
    k_SlotPosted = 2,
    k_SlotTaken = 3,
    k_SlotAnswered = 4,
    k_SlotAbandoned = 5,
    k_SlotOrphaned = 6,
};

struct RequestSlot
{
    std::atomic<uint32_t> state; // also the futex word
    ExceptionRequest request;
    kern_return_t answer;
};

RequestSlot s_Slots[k_SlotCount];

struct FaultRecord
{
    std::atomic<uint32_t> thread;   // 0: free
    std::atomic<uint32_t> ready;    // the context below is complete
    std::atomic<uint64_t> sequence; // the newest record of a thread wins (nested faults)
    ThreadContext context;
};

FaultRecord s_FaultRecords[k_FaultRecordCount];
std::atomic<uint64_t> s_FaultSequence{0};

bool WriteWhole(int descriptor, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool ReadWhole(int descriptor, void* data, size_t size)
{
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = read(descriptor, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

RequestSlot* ClaimSlot(uint32_t* index)
{
    for (uint32_t i = 0; i < k_SlotCount; ++i) {
        uint32_t expected = k_SlotFree;
        if (s_Slots[i].state.load(std::memory_order_relaxed) == k_SlotFree &&
            s_Slots[i].state.compare_exchange_strong(expected, k_SlotFilling,
                                                     std::memory_order_acq_rel)) {
            *index = i;
            return &s_Slots[i];
        }
    }
    return nullptr;
}

// Waits for the answer of a posted slot; the slot is free again (or left to the server) on return.
kern_return_t AwaitAnswer(RequestSlot* slot)
{
    const int64_t deadline = System_Mach::MonotonicNs() + ExceptionAnswerLimit();
    for (;;) {
        const uint32_t state = slot->state.load(std::memory_order_acquire);
        if (state == k_SlotAnswered) {
            const kern_return_t answer = slot->answer;
            slot->state.store(k_SlotFree, std::memory_order_release);
            return answer;
        }
        const int64_t remaining = deadline - System_Mach::MonotonicNs();
        if (remaining <= 0) {
            uint32_t expected = k_SlotPosted;
            if (slot->state.compare_exchange_strong(expected, k_SlotAbandoned,
                                                    std::memory_order_acq_rel)) {
                return KERN_OPERATION_TIMED_OUT;
            }
            expected = k_SlotTaken;
            if (slot->state.compare_exchange_strong(expected, k_SlotOrphaned,
                                                    std::memory_order_acq_rel)) {
                return KERN_OPERATION_TIMED_OUT;
            }
            continue; // answered meanwhile
        }
        System_Mach::FutexWait(&slot->state, state, remaining);
    }
}

FaultRecord* NewestFaultRecord(uint32_t thread)
{
    FaultRecord* newest = nullptr;
    for (FaultRecord& record : s_FaultRecords) {
        if (record.thread.load(std::memory_order_acquire) == thread &&
            record.ready.load(std::memory_order_acquire) != 0 &&
            (newest == nullptr || record.sequence.load() > newest->sequence.load())) {
            newest = &record;
        }
    }
    return newest;
}

} // namespace

namespace System_Mach {

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    timespec wait{};
    const timespec* limit = nullptr;
    if (timeoutNs >= 0) {
        wait.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
        wait.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
        limit = &wait;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, limit,
            nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

int64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

kern_return_t SendRequest(const ExceptionRequest& request)
{
    const int descriptor = PortWriteDescriptor(request.port);
    if (descriptor < 0) {
        return KERN_INVALID_NAME;
    }
    uint32_t index = 0;
    RequestSlot* slot = ClaimSlot(&index);
    if (slot == nullptr) {
        return KERN_RESOURCE_SHORTAGE;
    }
    slot->request = request;
    slot->answer = KERN_FAILURE;
    slot->state.store(k_SlotPosted, std::memory_order_release);
    if (!WriteWhole(descriptor, &index, sizeof(index))) {
        slot->state.store(k_SlotFree, std::memory_order_release);
        return KERN_FAILURE;
    }
    return AwaitAnswer(slot);
}

int32_t OpenFaultRecord(uint32_t thread, const ucontext_t* context)
{
    for (uint32_t i = 0; i < k_FaultRecordCount; ++i) {
        FaultRecord& record = s_FaultRecords[i];
        uint32_t expected = 0;
        if (record.thread.load(std::memory_order_relaxed) != 0 ||
            !record.thread.compare_exchange_strong(expected, thread, std::memory_order_acq_rel)) {
            continue;
        }
        record.sequence.store(s_FaultSequence.fetch_add(1) + 1);
        ThreadContextCapture(context, &record.context);
        record.ready.store(1, std::memory_order_release);
        return static_cast<int32_t>(i);
    }
    return -1;
}

void CloseFaultRecord(int32_t index)
{
    if (index < 0 || static_cast<uint32_t>(index) >= k_FaultRecordCount) {
        return;
    }
    FaultRecord& record = s_FaultRecords[index];
    record.ready.store(0, std::memory_order_release);
    record.thread.store(0, std::memory_order_release);
}

} // namespace System_Mach

kern_return_t ServeExceptionPort(ExceptionPort port, ExceptionServer server, void* context)
{
    const int descriptor = System_Mach::PortReadDescriptor(port);
    if (descriptor < 0) {
        return KERN_INVALID_NAME;
    }
    if (server == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    for (;;) {
        uint32_t index = 0;
        if (!ReadWhole(descriptor, &index, sizeof(index))) {
            return KERN_FAILURE;
        }
        if (index >= k_SlotCount) {
            continue;
        }
        RequestSlot& slot = s_Slots[index];
        uint32_t expected = k_SlotPosted;
        if (!slot.state.compare_exchange_strong(expected, k_SlotTaken, std::memory_order_acq_rel)) {
            expected = k_SlotAbandoned;
            slot.state.compare_exchange_strong(expected, k_SlotFree, std::memory_order_acq_rel);
            continue;
        }
        const ExceptionRequest request = slot.request;
        const kern_return_t answer = server(&request, context);
        slot.answer = answer;
        expected = k_SlotTaken;
        if (slot.state.compare_exchange_strong(expected, k_SlotAnswered,
                                               std::memory_order_acq_rel)) {
            System_Mach::FutexWake(&slot.state);
        } else {
            slot.state.store(k_SlotFree, std::memory_order_release); // its sender gave up
        }
    }
}

kern_return_t RaiseException(ExceptionPort port, uint32_t behavior, uint32_t thread, uint32_t task,
                             int32_t exception, const int64_t* codes, uint32_t codeCount)
{
    if (codeCount > 2 || (codeCount > 0 && codes == nullptr)) {
        return KERN_INVALID_ARGUMENT;
    }
    ExceptionRequest request{};
    request.port = port;
    request.behavior = behavior;
    request.flavor = 0;
    request.thread = thread;
    request.task = task;
    request.exception = exception;
    request.codeCount = codeCount;
    const bool wide = (behavior & MACH_EXCEPTION_CODES) != 0;
    for (uint32_t i = 0; i < codeCount; ++i) {
        request.codes[i] = wide ? codes[i] : static_cast<int64_t>(static_cast<int32_t>(codes[i]));
    }
    return System_Mach::SendRequest(request);
}

bool GetExceptionContext(uint32_t thread, ThreadContext* record)
{
    if (thread == 0 || record == nullptr) {
        return false;
    }
    FaultRecord* fault = NewestFaultRecord(thread);
    if (fault == nullptr) {
        return false;
    }
    memcpy(record, &fault->context, sizeof(*record));
    ThreadContextUcontext(record);
    // The thread may have left its exception while the copy was made.
    return fault->thread.load(std::memory_order_acquire) == thread &&
           fault->ready.load(std::memory_order_acquire) != 0;
}

kern_return_t GetExceptionState(uint32_t thread, ExceptionState* state)
{
    if (state == nullptr || thread == 0 ||
        syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), 0) != 0) {
        return KERN_INVALID_ARGUMENT;
    }
    memset(state, 0, sizeof(*state));
    ThreadContext record;
    if (GetExceptionContext(thread, &record)) {
        const greg_t* registers = record.context.uc_mcontext.gregs;
        state->trapno = static_cast<uint16_t>(registers[REG_TRAPNO]);
        state->err = static_cast<uint32_t>(registers[REG_ERR]);
        state->faultvaddr = static_cast<uint64_t>(registers[REG_CR2]);
    }
    return KERN_SUCCESS;
}

} // namespace Platform::Mach
