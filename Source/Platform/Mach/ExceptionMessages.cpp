// Exception requests: the slots they travel in, sending and waiting for the answer, serving a
// port, and the records of the threads that stand in an exception.
//
// A request travels in a slot of the mailbox (Platform/Posix/Mailbox.h): the sender fills a free
// slot, posts it, writes its number to the port's pipe and waits; a server reads the number, takes
// the slot, runs its routine and answers. A sender that gives up leaves the slot to the server, so
// a slot's number is never in a pipe while the slot is reused.
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "Platform/Mach/ExceptionInternal.h"
#include "Platform/Mach/Memory.h"
#include "Platform/Posix/Futex.h"
#include "Platform/Posix/Mailbox.h"
#include "Platform/Posix/WholeIO.h"

namespace Platform::Mach {

namespace {

constexpr uint32_t k_SlotCount = 64;
constexpr uint32_t k_FaultRecordCount = 64;

struct RequestSlot
{
    Posix::MailSlot mail;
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

kern_return_t SendRequest(const ExceptionRequest& request)
{
    const int descriptor = PortWriteDescriptor(request.port);
    if (descriptor < 0) {
        return KERN_INVALID_NAME;
    }
    uint32_t index = 0;
    RequestSlot* slot = Posix::ClaimFreeSlot(s_Slots, &index);
    if (slot == nullptr) {
        return KERN_RESOURCE_SHORTAGE;
    }
    slot->request = request;
    slot->answer = KERN_FAILURE;
    // The limit counts from the moment the request goes out: a server that parks the sender
    // before it starts to wait (to read its stack) takes from the same time.
    const int64_t deadline = Posix::MonotonicNs() + ExceptionAnswerLimit();
    slot->mail.Post();
    if (!Posix::WriteWhole(descriptor, &index, sizeof(index))) {
        slot->mail.Release();
        return KERN_FAILURE;
    }
    if (!slot->mail.Await(deadline - Posix::MonotonicNs())) {
        return KERN_OPERATION_TIMED_OUT;
    }
    const kern_return_t answer = slot->answer;
    slot->mail.Release();
    return answer;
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
        if (!Posix::ReadWhole(descriptor, &index, sizeof(index))) {
            return KERN_FAILURE;
        }
        if (index >= k_SlotCount) {
            continue;
        }
        RequestSlot& slot = s_Slots[index];
        if (!slot.mail.Take()) {
            continue;
        }
        const ExceptionRequest request = slot.request;
        slot.answer = server(&request, context);
        slot.mail.Finish();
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
