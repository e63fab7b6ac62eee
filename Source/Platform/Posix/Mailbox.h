// A posted/taken slot mailbox: one sender hands one message to one receiver and waits for it to
// be done, with a time limit, without locks (safe in signal handlers).
//
// A slot moves free -> filling -> posted -> taken -> done -> free. The sender claims a free slot,
// fills its message, posts it, tells the receiver the slot's number by some channel of its own
// and awaits it; the receiver takes the slot, handles the message and finishes it, which wakes the
// sender, which reads the answer and releases the slot. A sender that gives up leaves a posted slot
// abandoned (the receiver's next Take frees it) and a taken one orphaned (the receiver's Finish
// frees it), so a slot is never reused while the receiver may still look at it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Platform::Posix {

class MailSlot
{
public:
    constexpr MailSlot() = default;
    MailSlot(const MailSlot&) = delete;
    MailSlot& operator=(const MailSlot&) = delete;

    // Sender: free -> filling; false when the slot is in use.
    bool Claim();
    // Sender: filling -> posted, once the message is written.
    void Post();
    // Sender: waits until the receiver is done (true: the sender reads the answer, then releases
    // the slot) or limitNs have passed (false: the slot is left abandoned or orphaned).
    bool Await(int64_t limitNs);
    // Sender: frees the slot after a successful Await, or a posted one whose receiver could not
    // be told of it.
    void Release();

    // Receiver: posted -> taken; a slot its sender abandoned is freed. False when there was no
    // posted message to take.
    bool Take();
    // Receiver: taken -> done, waking the sender; a slot whose sender gave up is freed.
    void Finish();

private:
    std::atomic<uint32_t> m_State{0}; // also the futex word
};

// Claims the first free slot of a table of records that each hold a MailSlot `mail`; null when
// every slot is in use. *index gets its position.
template <typename Record, size_t Count>
Record* ClaimFreeSlot(Record (&table)[Count], uint32_t* index)
{
    for (size_t i = 0; i < Count; ++i) {
        if (table[i].mail.Claim()) {
            *index = static_cast<uint32_t>(i);
            return &table[i];
        }
    }
    return nullptr;
}

} // namespace Platform::Posix
