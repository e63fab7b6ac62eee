// Thread-local storage slots over pthread keys, and the table of allocated slots.
#include "System/Debug/Assert.h"
#include "System/Thread/ThreadInternal.h"

namespace System_Thread {
namespace {

// Guarded by the TLS-table mutex.
TLSSlot* g_Slots[Kestrave::Thread::TLS_MAX_SLOTS];
// Entries 0 to g_SlotCount - 1 are in use without gaps; removal may change their order.
int32_t g_SlotCount = 0;

// The table's room, checked before anything is made, so a refused slot leaves nothing behind.
bool TableHasRoom()
{
    if (g_SlotCount < Kestrave::Thread::TLS_MAX_SLOTS)
        return true;
    KESTRAVE_ASSERT_FAILED("g_SlotCount < TLS_MAX_SLOTS", "");
    return false;
}

} // namespace

bool TLSSlotIsAllocated(const TLSSlot* slot)
{
    return slot && slot->allocated.load();
}

// The flag is stored last, so a thread that reads it as true also sees the key and the destructor.
// The slot is not entered in the table here.
bool TLSKeyCreate(TLSSlot* slot, TLSDestructor destructor)
{
    if (pthread_key_create(&slot->key, destructor) != 0)
        return false;
    slot->destructor = destructor;
    slot->allocated.store(true);
    return true;
}

// Takes the table mutex itself, for a slot whose key was made separately with TLSKeyCreate.
bool TLSListSlot(TLSSlot* slot)
{
    Kestrave::Lock::AutoLock lock(TLSTableMutex());
    if (!TableHasRoom())
        return false;
    g_Slots[g_SlotCount++] = slot;
    return true;
}

// A slot whose key was never made has no values: its key number may belong to another slot.
void* TLSGetValueRaw(TLSSlot* slot)
{
    return slot->allocated.load() ? pthread_getspecific(slot->key) : nullptr;
}

void TLSSetValueRaw(TLSSlot* slot, void* value)
{
    // Without a key the value is dropped silently.
    if (slot->allocated.load())
        pthread_setspecific(slot->key, value);
}

} // namespace System_Thread

namespace Kestrave::Thread {

using namespace System_Thread;

bool TLSSlotIsAllocated(const TLSSlot* slot)
{
    return System_Thread::TLSSlotIsAllocated(slot);
}

bool TLSSlotAllocate(TLSSlot* slot, TLSDestructor destructor)
{
    if (!slot)
        return false;
    // This call makes the module's mutexes, so it has to come before the lock.
    InitializeThreading();
    Lock::AutoLock lock(TLSTableMutex());
    // Tested under the lock, so of two threads allocating the same slot only one makes a key.
    if (System_Thread::TLSSlotIsAllocated(slot)) {
        KESTRAVE_ASSERT_FAILED("!System_Thread::TLSSlotIsAllocated(slot)", "");
        return false;
    }
    if (!TableHasRoom())
        return false;
    if (!TLSKeyCreate(slot, destructor)) {
        KESTRAVE_ASSERT_FAILED("!\"failed to allocate TLS\"", "");
        return false;
    }
    g_Slots[g_SlotCount++] = slot;
    return true;
}

void TLSSlotFree(TLSSlot* slot)
{
    if (!TLSSlotIsAllocated(slot)) {
        KESTRAVE_ASSERT_FAILED("Kestrave::Thread::TLSSlotIsAllocated(slot)", "");
        return;
    }
    Lock::AutoLock lock(TLSTableMutex());
    // Deleting a pthread key runs no destructors, so values that threads still hold are not
    // destroyed here.
    int err = pthread_key_delete(slot->key);
    KESTRAVE_ASSERT(err == 0);
    slot->allocated.store(false);
    for (int32_t i = 0; i < g_SlotCount; ++i) {
        if (g_Slots[i] == slot) {
            // The last entry fills the gap: with five slots, freeing index 1 moves entry 4 there
            // and leaves four.
            g_Slots[i] = g_Slots[--g_SlotCount];
            g_Slots[g_SlotCount] = nullptr;
            return;
        }
    }
    KESTRAVE_ASSERT_FAILED("!\"Thread-local storage slot wasn't in our slot list\"", "");
}

void* TLSGetValue(TLSSlot* slot)
{
    if (!TLSSlotIsAllocated(slot)) {
        KESTRAVE_ASSERT_FAILED("Kestrave::Thread::TLSSlotIsAllocated(slot)", "");
        return nullptr;
    }
    return pthread_getspecific(slot->key);
}

bool TLSSetValue(TLSSlot* slot, void* value)
{
    if (!TLSSlotIsAllocated(slot)) {
        KESTRAVE_ASSERT_FAILED("Kestrave::Thread::TLSSlotIsAllocated(slot)", "");
        return false;
    }
    int err = pthread_setspecific(slot->key, value);
    KESTRAVE_ASSERT(err == 0);
    return err == 0;
}

void* TLSGetOrCreate(TLSSlot* slot, TLSConstructor constructor, void* argument,
                     TLSDestructor destructor)
{
    if (!slot)
        return nullptr;
    if (slot->allocated.load()) {
        if (void* value = pthread_getspecific(slot->key))
            return value;
    } else {
        InitializeThreading();
        Lock::AutoLock lock(TLSTableMutex());
        // Another thread may have allocated the slot while this one waited, hence the second test.
        // TLSSlotAllocate locks the same mutex again, so the mutex has to allow relocking by its
        // owner.
        if (!slot->allocated.load() && !TLSSlotAllocate(slot, destructor)) {
            KESTRAVE_ASSERT_FAILED("!\"Unable to allocate thread-local storage\"", "");
            return nullptr;
        }
    }
    // Runs after the table lock is released. No other thread can set this thread's value, so the
    // constructor needs no lock against a duplicate. A null result is not stored, so the next call
    // tries again.
    void* value = constructor ? constructor(argument) : nullptr;
    if (!value) {
        KESTRAVE_ASSERT_FAILED("value != NULL", "");
        return nullptr;
    }
    pthread_setspecific(slot->key, value);
    return value;
}

bool TLSDestroyValue(TLSSlot* slot)
{
    if (!TLSSlotIsAllocated(slot))
        return true;
    void* value = pthread_getspecific(slot->key);
    if (value) {
        if (slot->destructor)
            slot->destructor(value);
        // Cleared even without a destructor; with one, this keeps the thread's end from destroying
        // the value again.
        pthread_setspecific(slot->key, nullptr);
    }
    return true;
}

void TLSDestroyThreadValues()
{
    if (!ThreadingStarted())
        return;
    // Held while the destructors run, so a destructor that allocates or frees a slot enters this
    // mutex again on the same thread.
    Lock::AutoLock lock(TLSTableMutex());
    for (int32_t i = 0; i < g_SlotCount; ++i) {
        TLSSlot* slot = g_Slots[i];
        // Unlike in TLSDestroyValue, the value of a slot without a destructor stays set.
        if (!slot->destructor)
            continue;
        void* value = pthread_getspecific(slot->key);
        if (!value)
            continue;
        slot->destructor(value);
        // Cleared, so the thread's end does not destroy the value a second time.
        pthread_setspecific(slot->key, nullptr);
    }
}

} // namespace Kestrave::Thread
