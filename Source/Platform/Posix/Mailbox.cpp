// The slot mailbox's state changes and the sender's timed wait.
#include "Platform/Posix/Mailbox.h"

#include "Platform/Posix/Futex.h"

namespace Platform::Posix {
namespace {

// One atomic word holds a slot's whole state, and who may touch the message follows from it. Steps
// where sender and receiver can collide are compare-and-exchange, so exactly one side wins; steps
// that one side owns are plain stores. The loser reads from the state whether it must free the
// slot.
enum : uint32_t
{
    k_Free = 0,
    k_Filling = 1,
    k_Posted = 2,
    k_Taken = 3,
    k_Done = 4,
    k_Abandoned = 5,
    k_Orphaned = 6,
};

bool Change(std::atomic<uint32_t>* state, uint32_t from, uint32_t to)
{
    return state->compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

} // namespace

bool MailSlot::Claim()
{
    return m_State.load(std::memory_order_relaxed) == k_Free && Change(&m_State, k_Free, k_Filling);
}

void MailSlot::Post()
{
    m_State.store(k_Posted, std::memory_order_release);
}

void MailSlot::Release()
{
    m_State.store(k_Free, std::memory_order_release);
}

bool MailSlot::Await(int64_t limitNs)
{
    // Fixed once, so early wakes do not stretch the wait.
    const int64_t deadline = MonotonicNs() + limitNs;
    for (;;) {
        const uint32_t state = m_State.load(std::memory_order_acquire);
        if (state == k_Done)
            return true;
        const int64_t remaining = deadline - MonotonicNs();
        if (remaining <= 0) {
            // Both exchanges fail when the receiver has finished in between; the next round then
            // sees k_Done and returns true.
            if (Change(&m_State, k_Posted, k_Abandoned) || Change(&m_State, k_Taken, k_Orphaned))
                return false;
            continue; // done meanwhile
        }
        FutexWait(&m_State, state, remaining);
    }
}

bool MailSlot::Take()
{
    if (Change(&m_State, k_Posted, k_Taken))
        return true;
    Change(&m_State, k_Abandoned, k_Free);
    return false;
}

void MailSlot::Finish()
{
    // This fails once the sender has orphaned the slot, and then nobody is left to wake.
    if (Change(&m_State, k_Taken, k_Done))
        FutexWake(&m_State);
    else
        m_State.store(k_Free, std::memory_order_release); // its sender gave up
}

} // namespace Platform::Posix
