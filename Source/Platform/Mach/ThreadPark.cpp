// Park table and park signal handler.
//
// Each slot moves through the states free -> requested -> parking -> parked -> released -> free.
// The requester claims a free slot for the thread (compare-and-swap of the thread id), marks it
// requested and sends the signal; the handler of that thread takes the request (requested ->
// parking), copies its context, publishes it (parked) and waits until the state changes. A
// requester that gives up turns requested back into free, so exactly one of the two wins.
#include "Platform/Mach/ThreadPark.h"

#include "Platform/Mach/ExceptionPorts.h"
#include "Platform/Mach/ThreadList.h"
#include "Platform/Posix/Futex.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace Platform::Mach {

namespace {

constexpr uint32_t k_SlotCount = 256;
constexpr int64_t k_AnswerLimitNs = 100 * 1000 * 1000;

enum : uint32_t
{
    k_Free = 0,
    k_Requested = 1,
    k_Parking = 2,
    k_Parked = 3,
    k_Released = 4,
};

struct ParkSlot
{
    std::atomic<uint32_t> thread;
    std::atomic<uint32_t> state; // also the futex word
    std::atomic<uint32_t> holds;
    ThreadContext context;
};

ParkSlot s_Slots[k_SlotCount];

using Posix::FutexWait;
using Posix::FutexWake;
using Posix::MonotonicNs;

void ParkHandler(int, siginfo_t*, void* raw)
{
    const int savedErrno = errno;
    const uint32_t self = static_cast<uint32_t>(syscall(SYS_gettid));
    for (ParkSlot& slot : s_Slots) {
        if (slot.thread.load(std::memory_order_acquire) != self) {
            continue;
        }
        uint32_t expected = k_Requested;
        if (!slot.state.compare_exchange_strong(expected, k_Parking, std::memory_order_acq_rel)) {
            continue;
        }
        ThreadContextCapture(static_cast<const ucontext_t*>(raw), &slot.context);
        slot.state.store(k_Parked, std::memory_order_release);
        FutexWake(&slot.state);
        // A parker that never lets the thread go (one stuck while it reports a crash) holds it
        // no longer than an exception waits for its answer: then it runs on by itself.
        const int64_t deadline = MonotonicNs() + ExceptionAnswerLimit();
        while (slot.state.load(std::memory_order_acquire) == k_Parked) {
            const int64_t remaining = deadline - MonotonicNs();
            if (remaining <= 0) {
                uint32_t expected = k_Parked;
                if (slot.state.compare_exchange_strong(expected, k_Released,
                                                       std::memory_order_acq_rel)) {
                    break;
                }
                continue;
            }
            FutexWait(&slot.state, k_Parked, remaining);
        }
        slot.holds.store(0, std::memory_order_relaxed);
        slot.state.store(k_Free, std::memory_order_release);
        slot.thread.store(0, std::memory_order_release);
        break;
    }
    errno = savedErrno;
}

struct ParkSignalSetup
{
    int number;
    uint64_t restorer;
};

const ParkSignalSetup& Setup()
{
    static const ParkSignalSetup setup = [] {
        ParkSignalSetup result{SIGRTMIN + 4, 0};
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = ParkHandler;
        // Everything else is held off while a thread is parked; SA_RESTART lets an interrupted
        // blocking call carry on after the thread is resumed.
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigaction(result.number, &action, nullptr);
        struct sigaction installed;
        memset(&installed, 0, sizeof(installed));
        if (sigaction(result.number, nullptr, &installed) == 0) {
            result.restorer = reinterpret_cast<uint64_t>(installed.sa_restorer);
        }
        return result;
    }();
    return setup;
}

ParkSlot* FindParked(uint32_t thread)
{
    for (ParkSlot& slot : s_Slots) {
        if (slot.thread.load(std::memory_order_acquire) == thread &&
            slot.state.load(std::memory_order_acquire) == k_Parked) {
            return &slot;
        }
    }
    return nullptr;
}

// Adds a park to a slot that still holds one; false when its last park is being taken back.
bool AddHold(ParkSlot* slot)
{
    uint32_t holds = slot->holds.load(std::memory_order_acquire);
    while (holds > 0) {
        if (slot->holds.compare_exchange_weak(holds, holds + 1, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

ParkSlot* Claim(uint32_t thread)
{
    for (ParkSlot& slot : s_Slots) {
        uint32_t expected = 0;
        if (slot.thread.load(std::memory_order_relaxed) == 0 &&
            slot.thread.compare_exchange_strong(expected, thread, std::memory_order_acq_rel)) {
            return &slot;
        }
    }
    return nullptr;
}

void Unclaim(ParkSlot* slot)
{
    slot->holds.store(0, std::memory_order_relaxed);
    slot->state.store(k_Free, std::memory_order_release);
    slot->thread.store(0, std::memory_order_release);
}

ParkSlot* Park(uint32_t thread)
{
    if (thread == 0 || thread > static_cast<uint32_t>(INT_MAX) || thread == CurrentThreadId()) {
        return nullptr;
    }
    const int signalNumber = Setup().number;
    if (ParkSlot* parked = FindParked(thread)) {
        if (AddHold(parked)) {
            return parked;
        }
    }
    ParkSlot* slot = Claim(thread);
    if (slot == nullptr) {
        return nullptr;
    }
    slot->holds.store(1, std::memory_order_relaxed);
    slot->state.store(k_Requested, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), signalNumber) != 0) {
        Unclaim(slot);
        return nullptr;
    }
    const int64_t deadline = MonotonicNs() + k_AnswerLimitNs;
    for (;;) {
        const uint32_t state = slot->state.load(std::memory_order_acquire);
        if (state == k_Parked) {
            return slot;
        }
        if (state != k_Requested) {
            // The handler is copying the context; it wakes us when it has published it.
            FutexWait(&slot->state, state, -1);
            continue;
        }
        const int64_t remaining = deadline - MonotonicNs();
        if (remaining <= 0) {
            uint32_t expected = k_Requested;
            if (slot->state.compare_exchange_strong(expected, k_Free, std::memory_order_acq_rel)) {
                Unclaim(slot);
                return nullptr;
            }
            continue;
        }
        FutexWait(&slot->state, k_Requested, remaining);
    }
}

} // namespace

int ParkSignal()
{
    return Setup().number;
}

uint64_t SignalRestorerAddress()
{
    return Setup().restorer;
}

bool SuspendThread(uint32_t thread)
{
    return Park(thread) != nullptr;
}

bool ResumeThread(uint32_t thread)
{
    ParkSlot* slot = FindParked(thread);
    if (slot == nullptr) {
        return false;
    }
    uint32_t holds = slot->holds.load(std::memory_order_acquire);
    while (holds > 0) {
        if (slot->holds.compare_exchange_weak(holds, holds - 1, std::memory_order_acq_rel)) {
            if (holds == 1) {
                slot->state.store(k_Released, std::memory_order_release);
                FutexWake(&slot->state);
            }
            return true;
        }
    }
    return false;
}

bool CopyParkedContext(uint32_t thread, ThreadContext* record)
{
    if (record == nullptr) {
        return false;
    }
    ParkSignalGuard guard;
    ParkSlot* slot = Park(thread);
    if (slot == nullptr) {
        return false;
    }
    memcpy(record, &slot->context, sizeof(*record));
    ThreadContextUcontext(record);
    ResumeThread(thread);
    return true;
}

ParkSignalGuard::ParkSignalGuard()
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, Setup().number);
    m_Restore = pthread_sigmask(SIG_BLOCK, &block, &m_Previous) == 0;
}

ParkSignalGuard::~ParkSignalGuard()
{
    if (m_Restore) {
        pthread_sigmask(SIG_SETMASK, &m_Previous, nullptr);
    }
}

} // namespace Platform::Mach
