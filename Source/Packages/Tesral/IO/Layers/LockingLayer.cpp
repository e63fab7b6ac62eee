// The locking layer: serialises the requests of one handle under its own recursive mutex, made at
// Open and destroyed at Close (which runs unlocked: nobody else holds the handle by then).
#include <new>

#include "Kestrave/Lock.h"
#include "Packages/Tesral/IO/Layers/BasicLayers.h"
#include "System/Memory/Memory.h"

namespace System_Tesral {

namespace {

bool Open(const IOStackLayer* layer, StackParms* parms)
{
    if (!PassDown(layer, parms))
        return false;
    // A handle opened again on a new stack (a delta member) keeps its mutex.
    if (parms->handle->lockingData != nullptr)
        return true;
    void* block = Kestrave::Memory::Allocate(sizeof(Kestrave::Lock::Mutex), 0, __FILE__, __LINE__,
                                             "LockingLayer");
    parms->handle->lockingData = new (block) Kestrave::Lock::Mutex();
    return true;
}

bool Close(const IOStackLayer* layer, StackParms* parms)
{
    const bool result = PassDown(layer, parms);
    if (Kestrave::Lock::Mutex* mutex = parms->handle->lockingData) {
        mutex->~Mutex();
        Kestrave::Memory::Free(mutex, 0, __FILE__, __LINE__, nullptr);
        parms->handle->lockingData = nullptr;
    }
    return result;
}

bool Locked(const IOStackLayer* layer, StackParms* parms)
{
    Kestrave::Lock::Mutex* mutex = parms->handle->lockingData;
    if (mutex == nullptr)
        return PassDown(layer, parms);
    Kestrave::Lock::AutoLock lock(mutex);
    return PassDown(layer, parms);
}

} // namespace

const IOStackLayer s_lockingLayer = {
    STACK_LOCKING,
    nullptr,
    {Open, Close, Locked, Locked, Locked, Locked, Locked, Locked, Locked, Locked, nullptr}};

} // namespace System_Tesral
