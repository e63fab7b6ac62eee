// PageWarmer: two pool workers fault a block's pages in ahead of the transfer that fills it.
#include "Platform/UrlLoading/PageWarmer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "System/Thread/ThreadPool.h"

namespace Platform::UrlLoading {

namespace {

constexpr size_t k_Smallest = 16 * 1024 * 1024;
// One step of the worker, the size of a huge page: Stop waits for at most one of them.
constexpr uintptr_t k_Step = 2 * 1024 * 1024;

} // namespace

void PageWarmer::Start(void* data, size_t size)
{
    Stop();
    if (!data || size < k_Smallest)
        return;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(data);
    m_Start = (first + page - 1) & ~(page - 1);
    // Steps on the huge-page grid: each step then faults in one huge page of its own, and the two
    // workers never wait for each other on a huge page that both steps would cover a part of.
    m_Next = m_Start & ~(k_Step - 1);
    m_End = (first + size) & ~(page - 1);
    m_Stop = false;
    // Without a worker the filling thread faults the pages in itself.
    for (Kestrave::Thread::ThreadRecord*& task : m_Tasks) {
        if (!Kestrave::Thread::ThreadPoolRun(nullptr, &Run, this, &task, 0, 0))
            task = nullptr;
    }
}

void PageWarmer::Stop()
{
    m_Stop = true;
    for (Kestrave::Thread::ThreadRecord*& task : m_Tasks) {
        if (!task)
            continue;
        Kestrave::Thread::Join(task);
        Kestrave::Thread::Release(task);
        task = nullptr;
    }
}

uint32_t PageWarmer::Run(void* self)
{
    auto* warmer = static_cast<PageWarmer*>(self);
    while (!warmer->m_Stop) {
        const uintptr_t step = warmer->m_Next.fetch_add(k_Step);
        if (step >= warmer->m_End)
            break;
        const uintptr_t at = std::max(step, warmer->m_Start);
        const size_t length = static_cast<size_t>(std::min(step + k_Step, warmer->m_End) - at);
        // A kernel without this advice, or without memory to spare, leaves the rest undone.
        if (madvise(reinterpret_cast<void*>(at), length, MADV_POPULATE_WRITE) != 0)
            break;
    }
    return 0;
}

} // namespace Platform::UrlLoading
