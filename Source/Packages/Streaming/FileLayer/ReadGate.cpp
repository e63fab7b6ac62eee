// The read gate of the streaming layer.
#include "Packages/Streaming/FileLayer/ReadGate.h"

#include <condition_variable>
#include <mutex>

namespace Kestrave::Streaming::FileStack_Streaming {
namespace {

struct Gate
{
    std::mutex mutex;
    std::condition_variable idle; // signalled when the last read inside ends
    int reads = 0;
    bool closed = false;
};

// Never destroyed: readers on other threads may still knock while the process exits.
Gate& TheGate()
{
    static Gate* gate = new Gate();
    return *gate;
}

} // namespace

ReadPass::ReadPass()
{
    Gate& gate = TheGate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    m_Entered = !gate.closed;
    if (m_Entered)
        ++gate.reads;
}

ReadPass::~ReadPass()
{
    if (!m_Entered)
        return;
    Gate& gate = TheGate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (--gate.reads == 0)
        gate.idle.notify_all();
}

void CloseReadGate()
{
    Gate& gate = TheGate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.closed = true;
}

void WaitForReads()
{
    Gate& gate = TheGate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.idle.wait(lock, [&gate] { return gate.reads == 0; });
}

void OpenReadGate()
{
    Gate& gate = TheGate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.closed = false;
}

} // namespace Kestrave::Streaming::FileStack_Streaming
