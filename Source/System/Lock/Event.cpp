// Auto-reset event over the event layer, with identifiers from a process-wide counter.
#include "Kestrave/Lock.h"

#include "System/Debug/Assert.h"

namespace Kestrave::Lock {
namespace {

// Wraps the platform's event record: creation numbers the event and sets up its record, and
// signalling, waiting and destruction pass straight through to that record.
std::atomic<int32_t> s_EventIdent{0};

} // namespace

Event::Event()
{
    EventCreate(this);
}

Event::~Event()
{
    EventDestroy(this);
}

void EventCreate(Event* event)
{
    // fetch_add returns the value before the addition, so the first event gets 1.
    event->ident = s_EventIdent.fetch_add(1, std::memory_order_relaxed) + 1;
    System_Platform::EventRecordCreate(&event->m_Event);
}

void EventDestroy(Event* event)
{
    System_Platform::EventRecordDestroy(&event->m_Event);
}

void EventSet(Event* event)
{
    System_Platform::EventRecordSignal(&event->m_Event);
}

void EventWait(Event* event)
{
    System_Platform::EventRecordWait(&event->m_Event);
}

Event* EventWaitTimeout(uint32_t milliseconds, Event* event)
{
    // The event pointer itself is the success value; null means the timed wait returned false.
    return System_Platform::EventRecordWaitFor(&event->m_Event, milliseconds) ? event : nullptr;
}

void EventReset(Event*)
{
    KESTRAVE_ASSERT(!"Unsupported");
}

} // namespace Kestrave::Lock
