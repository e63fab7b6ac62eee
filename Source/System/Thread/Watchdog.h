// The watchdog and the housekeeper: two long-lived core threads, each started on first use.
//
// The watchdog ("Kestrave Watchdog") looks every 250 ms at every registered thread with a
// watchdog time-out and reports one whose last heartbeat is at least that old to the deadlock
// handler, or through the assertion "!\"deadlocked!\"" when no handler is installed; an overdue
// thread is reported again on every pass until it gives a heartbeat.
//
// The housekeeper ("Kestrave Housekeeper") runs registered periodic callbacks. A callback returns
// the time it wants to run next, or 0 to run again on the next pass; the housekeeper sleeps
// towards the latest due time, at most 100 ms.
//
// Both run until the threading shutdown stops them.
#pragma once

#include <cstdint>

#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Kestrave::Thread {

using DeadlockHandler = void (*)(ThreadRecord* thread, const Time::Timestamp* now);
using HousekeeperCallback = Time::Timestamp (*)(void* parameter);

// Sets the record's watchdog time-out (0: none); a value other than 0 also takes a heartbeat for
// the record and starts the watchdog once.
void SetWatchdogTimeout(ThreadRecord* thread, uint64_t nanoseconds);
// Installs the function the watchdog calls for an overdue thread (null: the assertion).
void SetDeadlockHandler(DeadlockHandler handler);
// Starts the housekeeper once, then adds a task that is due at once.
void AddHousekeeperTask(HousekeeperCallback callback, void* parameter);

} // namespace Kestrave::Thread
