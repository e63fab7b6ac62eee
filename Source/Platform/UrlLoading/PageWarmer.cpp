// PageWarmer: a pool worker faults a block's pages in ahead of the transfer that fills it.
#include "Platform/UrlLoading/PageWarmer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "System/Thread/ThreadPool.h"

namespace Platform::UrlLoading {

namespace {

constexpr size_t k_Smallest = 16 * 1024 * 1024;
// One step of the worker: Stop waits for at most one of them.
constexpr uintptr_t k_Step = 2 * 1024 * 1024;

} // namespace

void PageWarmer::Start(void* data, size_t size)
{
    Stop();
    if (!data || size < k_Smallest)
        return;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(data);
    m_Begin = (first + page - 1) & ~(page - 1);
    m_End = (first + size) & ~(page - 1);
    m_Stop = false;
    // Without a worker the filling thread faults the pages in itself.
    if (!Kestrave::Thread::ThreadPoolRun(nullptr, &Run, this, &m_Task, 0, 0))
        m_Task = nullptr;
}

void PageWarmer::Stop()
{
    if (!m_Task)
        return;
    m_Stop = true;
    Kestrave::Thread::Join(m_Task);
    Kestrave::Thread::Release(m_Task);
    m_Task = nullptr;
}

uint32_t PageWarmer::Run(void* self)
{
    auto* warmer = static_cast<PageWarmer*>(self);
    for (uintptr_t at = warmer->m_Begin; at < warmer->m_End && !warmer->m_Stop; at += k_Step) {
        const size_t length = static_cast<size_t>(std::min(k_Step, warmer->m_End - at));
        // A kernel without this advice, or without memory to spare, leaves the rest undone.
        if (madvise(reinterpret_cast<void*>(at), length, MADV_POPULATE_WRITE) != 0)
            break;
    }
    return 0;
}

} // namespace Platform::UrlLoading
