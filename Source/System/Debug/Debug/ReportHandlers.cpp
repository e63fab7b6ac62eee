// The report-handler table and the filters of the report dispatch.
#include <atomic>
#include <cstring>

#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Debug/Debug/ReportInternal.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

// Keeps the report handlers in a fixed table that only grows and takes no lock. AddReportHandler
// claims an index through the counter and then fills that entry; RunReportHandlers walks the
// claimed entries by index and asks each filter before calling its handler. Since claiming comes
// before filling, null pointers mark an entry that is not ready yet.
struct HandlerEntry
{
    std::atomic<ReportHandler> handler{nullptr};
    std::atomic<ReportFilter> filter{nullptr};
};

constinit HandlerEntry s_Handlers[kMaxReportHandlers];
// Entries taken; never above kMaxReportHandlers.
constinit std::atomic<int32_t> s_HandlerCount{0};

constinit std::atomic<bool> s_ReportEveryAssertion{false};
constinit char s_LastName[1024] = "";
constinit int32_t s_LastLine = 0;
constinit bool s_HaveLast = false;

bool AlwaysTrue(ReportContext*)
{
    return true;
}

void DoNothing(ReportContext*) {}

} // namespace

bool AddReportHandler(ReportHandler handler, ReportFilter filter)
{
    if (handler == nullptr)
        return false;
    int32_t index = s_HandlerCount.load(std::memory_order_relaxed);
    // A failed exchange reloads index, so the limit is tested again. With 14 entries taken and two
    // threads racing, one gets index 14 and the other sees 15 and returns false.
    do {
        if (index >= kMaxReportHandlers)
            return false;
    } while (!s_HandlerCount.compare_exchange_weak(index, index + 1, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed));
    s_Handlers[index].filter.store(filter != nullptr ? filter : &AlwaysTrue,
                                   std::memory_order_release);
    // Stored after the filter, because RunReportHandlers loads the handler first: seeing it
    // guarantees that the filter is visible too.
    s_Handlers[index].handler.store(handler, std::memory_order_release);
    return true;
}

bool RegisterReportHandler(ReportHandler handler)
{
    return AddReportHandler(handler, &AlwaysTrue);
}

int32_t GetReportHandlerCount()
{
    return s_HandlerCount.load(std::memory_order_acquire);
}

bool IsRepeatedAssertion(ReportContext* context)
{
    if (context == nullptr || s_ReportEveryAssertion.load(std::memory_order_acquire))
        return false;
    const char* name = context->name != nullptr ? context->name : "";
    if (s_HaveLast && s_LastLine == context->line && strcmp(s_LastName, name) == 0)
        return true;
    String::Copy(s_LastName, name, sizeof s_LastName);
    s_LastLine = context->line;
    s_HaveLast = true;
    return false;
}

void SetReportEveryAssertion(bool enabled)
{
    s_ReportEveryAssertion.store(enabled, std::memory_order_release);
}

} // namespace Kestrave::Debug

namespace System_Debug {

void RegisterDefaultReportHandlers()
{
    using namespace Kestrave::Debug;
    // Must precede LaunchReporter, which needs the finished report file.
    RegisterReportHandler(&WriteReportFile);
    RegisterReportHandler(&DoNothing);
    RegisterReportHandler(&LaunchReporter);
}

void RunReportHandlers(Kestrave::Debug::ReportContext* context)
{
    using namespace Kestrave::Debug;
    // Read once, so a handler registered during this run waits for the next report.
    const int32_t count = s_HandlerCount.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i) {
        ReportHandler handler = s_Handlers[i].handler.load(std::memory_order_acquire);
        ReportFilter filter = s_Handlers[i].filter.load(std::memory_order_acquire);
        // An entry whose registration is still being finished is passed over.
        if (handler != nullptr && filter != nullptr && filter(context))
            handler(context);
    }
}

} // namespace System_Debug
