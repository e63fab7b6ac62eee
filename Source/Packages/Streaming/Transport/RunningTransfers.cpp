// The register of running HTTP transfers and their stop.
#include "Packages/Streaming/Transport/RunningTransfers.h"

#include <set>

#include "Kestrave/Lock.h"
#include "Packages/Streaming/Transport/Transport.h"

namespace Kestrave::Streaming::Transport {
namespace {

struct Register
{
    Kestrave::Lock::Mutex mutex;
    std::set<Kestrave::URL::HttpCallback*> callbacks;
};

// Never destroyed: transfers on other threads may still end while the process exits.
Register& TheRegister()
{
    static Register* running = new Register();
    return *running;
}

} // namespace

RunningTransfer::RunningTransfer(Kestrave::URL::HttpCallback* callback) : m_Callback(callback)
{
    Register& running = TheRegister();
    Kestrave::Lock::AutoLock lock(running.mutex);
    running.callbacks.insert(m_Callback);
}

RunningTransfer::~RunningTransfer()
{
    Register& running = TheRegister();
    Kestrave::Lock::AutoLock lock(running.mutex);
    running.callbacks.erase(m_Callback);
}

void StopTransfers()
{
    // The flag first: a try that has reset its callback after the stop below looks at the flag
    // before it starts.
    SetTransfersDisabled(true);
    Register& running = TheRegister();
    Kestrave::Lock::AutoLock lock(running.mutex);
    for (Kestrave::URL::HttpCallback* callback : running.callbacks)
        callback->Stop();
}

} // namespace Kestrave::Streaming::Transport
