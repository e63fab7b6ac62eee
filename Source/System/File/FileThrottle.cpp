// Throttle layer: reads pass down and are then paced to a fixed rate by sleeping off the time the
// reads ran ahead of it. Shutdown stops here; slots 0, 26 and 27 are left to the layers below and
// every other request passes down unchanged.
#include <algorithm>

#include "System/File/StackedFile.h"
#include "System/File/ThrottleInternal.h"
#include "System/Thread/Thread.h"

namespace System_File {
namespace {

constexpr int64_t kMaxCredit = -1000000000;   // at most one second of credit builds up
constexpr int64_t kSleepThreshold = 10000001; // debt that is slept off, in nanoseconds
constexpr int64_t kNsPerMs = 1000000;

void SleepMs(uint32_t milliseconds)
{
    Kestrave::Thread::Sleep(milliseconds);
}

} // namespace

ThrottleState& Throttle()
{
    static ThrottleState state{56888, 0, 0, &Kestrave::Time::Now, &SleepMs};
    return state;
}

int64_t ThrottleAccount(int64_t count, int64_t elapsed)
{
    ThrottleState& state = Throttle();
    int32_t delay = state.delay.load(std::memory_order_relaxed);
    if (delay > 0)
        state.sleep.load()(static_cast<uint32_t>(delay));

    int64_t rate = state.rate.load(std::memory_order_relaxed);
    if (rate <= 0)
        return 0; // no rate: nothing to pace
    int64_t cost =
        static_cast<int64_t>(static_cast<float>(count) / static_cast<float>(rate) * 1000000000.0f);

    // One atomic update, so that concurrent reads neither lose nor double-count a debt.
    int64_t debt = state.debt.load(std::memory_order_relaxed);
    int64_t updated = 0;
    int64_t sleepMs = 0;
    do {
        updated = std::max(debt + cost - elapsed, kMaxCredit);
        sleepMs = 0;
        if (updated >= kSleepThreshold) {
            sleepMs = updated / kNsPerMs;
            updated %= kNsPerMs;
        }
    } while (!state.debt.compare_exchange_weak(debt, updated, std::memory_order_relaxed));

    if (sleepMs > 0)
        state.sleep.load()(static_cast<uint32_t>(sleepMs));
    return sleepMs;
}

} // namespace System_File

namespace Kestrave::File {
namespace {

bool PassDown(StackedFileRef* self, StackRequest* request)
{
    return StackCall(NextLayer(self), request);
}

bool ThrottledRead(StackedFileRef* self, StackRequest* request)
{
    System_File::ThrottleState& state = System_File::Throttle();
    Kestrave::Time::Timestamp start = state.now.load()();
    bool result = StackCall(NextLayer(self), request);
    Kestrave::Time::Timestamp elapsed = state.now.load()() - start;
    System_File::ThrottleAccount(request->count, elapsed);
    return result;
}

bool StopShutdown(StackedFileRef*, StackRequest*)
{
    return true;
}

constexpr StackOps MakeThrottleTable()
{
    StackOps table{};
    for (auto& handler : table.handlers)
        handler = &PassDown;
    table.handlers[Op::SupportsSparseFiles / 8] = nullptr;
    table.handlers[Op::SetSparse / 8] = nullptr;
    table.handlers[Op::ZeroRange / 8] = nullptr;
    table.handlers[Op::Read / 8] = &ThrottledRead;
    table.handlers[Op::ReadAt / 8] = &ThrottledRead;
    table.handlers[Op::Shutdown / 8] = &StopShutdown;
    return table;
}

} // namespace

const StackOps FileStack_Throttle = MakeThrottleTable();

} // namespace Kestrave::File
