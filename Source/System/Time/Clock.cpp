// The clock anchor, Now and the monotonic tick clocks.
//
// The anchor pairs one reading of the monotonic counter with one reading of the wall clock; Now is
// the anchor's wall time plus the counter's advance since then. The anchor is made once, on the
// first clock call, by a function-local static, so two threads that start at the same moment see
// one consistent anchor.
#include "System/Time/Time.h"

#include "Platform/Clock/PlatformClock.h"
#include "System/Debug/Assert.h"

namespace Kestrave::Time {
namespace {

constexpr int64_t k_UnixEpochOffsetNs = 946684800LL * 1000000000LL;

struct ClockAnchor
{
    uint64_t absBegin;       // the counter at the anchor
    Timestamp wallBegin;     // the wall time at the anchor
    bool unitRatio;          // counter ticks are nanoseconds: convert without floating point
    double ratio;            // counter ticks to nanoseconds
    double usFactor;         // ratio * 0.001
    double msFactor;         // ratio * 1e-6
    double secondsFactor;    // ratio * 1e-9
    uint64_t ticksPerSecond; // 1e9 / ratio
};

ClockAnchor MakeAnchor()
{
    ClockAnchor anchor;
    anchor.absBegin = System_Platform::ClockReadCounter();
    if (anchor.absBegin == 0)
        KESTRAVE_ASSERT_FAILED("s_absBegin != 0", "");
    anchor.wallBegin = System_Platform::ClockReadWallNs() - k_UnixEpochOffsetNs;

    uint32_t numerator = 1;
    uint32_t denominator = 1;
    System_Platform::ClockGetTimebase(&numerator, &denominator);
    anchor.unitRatio = numerator == denominator;
    anchor.ratio = static_cast<double>(numerator) / static_cast<double>(denominator);
    anchor.usFactor = anchor.ratio * 0.001;
    anchor.msFactor = anchor.ratio * 1e-6;
    anchor.secondsFactor = anchor.ratio * 1e-9;
    anchor.ticksPerSecond = static_cast<uint64_t>(1e9 / anchor.ratio);
    return anchor;
}

const ClockAnchor& Anchor()
{
    static const ClockAnchor s_Anchor = MakeAnchor();
    return s_Anchor;
}

uint64_t Scale(uint64_t ticks, double factor)
{
    return static_cast<uint64_t>(static_cast<double>(ticks) * factor);
}

} // namespace

void Initialize()
{
    (void)Anchor();
}

Timestamp Now()
{
    const ClockAnchor& anchor = Anchor();
    uint64_t advance = System_Platform::ClockReadCounter() - anchor.absBegin;
    if (!anchor.unitRatio)
        advance = Scale(advance, anchor.ratio);
    return anchor.wallBegin + static_cast<Timestamp>(advance);
}

uint64_t TicksToNs(uint64_t ticks)
{
    const ClockAnchor& anchor = Anchor();
    return anchor.unitRatio ? ticks : Scale(ticks, anchor.ratio);
}

uint64_t GetTicksNs()
{
    return TicksToNs(System_Platform::ClockReadCounter());
}

uint64_t GetTicksUs()
{
    const ClockAnchor& anchor = Anchor();
    uint64_t ticks = System_Platform::ClockReadCounter();
    return anchor.unitRatio ? ticks / 1000u : Scale(ticks, anchor.usFactor);
}

uint64_t GetTicksMs()
{
    const ClockAnchor& anchor = Anchor();
    uint64_t ticks = System_Platform::ClockReadCounter();
    return anchor.unitRatio ? ticks / 1000000u : Scale(ticks, anchor.msFactor);
}

uint64_t GetTicksSeconds()
{
    const ClockAnchor& anchor = Anchor();
    uint64_t ticks = System_Platform::ClockReadCounter();
    return anchor.unitRatio ? ticks / 1000000000u : Scale(ticks, anchor.secondsFactor);
}

uint64_t GetRawTicks()
{
    (void)Anchor();
    return System_Platform::ClockReadCounter();
}

uint64_t GetTicksPerSecond()
{
    return Anchor().ticksPerSecond;
}

} // namespace Kestrave::Time
