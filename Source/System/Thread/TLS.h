// Thread-local storage slots: one value per thread, made on first use by a caller's constructor
// and destroyed by the slot's destructor when the thread ends.
//
// A slot is a static object of its module (zero-initialised, so usable from static initialisers).
// Every allocated slot is listed once in a process-wide table of 128 entries, so that the
// module's exit-time shutdown can destroy the exiting thread's values of all of them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace Kestrave::Thread {

using TLSDestructor = void (*)(void* value);
using TLSConstructor = void* (*)(void* argument);

struct TLSSlot
{
    pthread_key_t key{};
    TLSDestructor destructor = nullptr;
    std::atomic<bool> allocated{false};
};

// Room of the slot table.
constexpr int32_t TLS_MAX_SLOTS = 128;

// Makes the slot's system key with the destructor and lists the slot. False when the key cannot
// be made or the table is full (both are assertions).
bool TLSSlotAllocate(TLSSlot* slot, TLSDestructor destructor);
// Deletes the key and removes the slot from the table.
void TLSSlotFree(TLSSlot* slot);
bool TLSSlotIsAllocated(const TLSSlot* slot);
// This thread's value; null when it has none.
void* TLSGetValue(TLSSlot* slot);
bool TLSSetValue(TLSSlot* slot, void* value);
// This thread's value, made by constructor(argument) on first use; the slot is allocated with the
// destructor on the first call in the process.
void* TLSGetOrCreate(TLSSlot* slot, TLSConstructor constructor, void* argument,
                     TLSDestructor destructor);
// Runs the slot's destructor on this thread's value, if it has one, and clears it. True.
bool TLSDestroyValue(TLSSlot* slot);
// Runs every listed slot's destructor on this thread's values and clears them.
void TLSDestroyThreadValues();

} // namespace Kestrave::Thread

namespace System_Thread {

bool TLSSlotIsAllocated(const Kestrave::Thread::TLSSlot* slot);

} // namespace System_Thread
