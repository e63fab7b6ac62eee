// PageWarmer: two pool workers fault a block's pages in ahead of the transfer that fills it.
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
    const uintptr_t begin = (first + page - 1) & ~(page - 1);
    const uintptr_t end = (first + size) & ~(page - 1);
    // The first worker starts where the filling begins, the second in the middle: together they
    // keep ahead of the filling thread even where one alone would not.
    const uintptr_t middle = (begin + (end - begin) / 2) & ~(k_Step - 1);
    m_Parts[0] = {this, begin, std::max(begin, middle), nullptr};
    m_Parts[1] = {this, std::max(begin, middle), end, nullptr};
    m_Stop = false;
    // Without a worker the filling thread faults the pages in itself.
    for (Part& part : m_Parts) {
        if (!Kestrave::Thread::ThreadPoolRun(nullptr, &Run, &part, &part.task, 0, 0))
            part.task = nullptr;
    }
}

void PageWarmer::Stop()
{
    m_Stop = true;
    for (Part& part : m_Parts) {
        if (!part.task)
            continue;
        Kestrave::Thread::Join(part.task);
        Kestrave::Thread::Release(part.task);
        part.task = nullptr;
    }
}

uint32_t PageWarmer::Run(void* parameter)
{
    auto* part = static_cast<Part*>(parameter);
    for (uintptr_t at = part->begin; at < part->end && !part->warmer->m_Stop; at += k_Step) {
        const size_t length = static_cast<size_t>(std::min(k_Step, part->end - at));
        // A kernel without this advice, or without memory to spare, leaves the rest undone.
        if (madvise(reinterpret_cast<void*>(at), length, MADV_POPULATE_WRITE) != 0)
            break;
    }
    return 0;
}

} // namespace Platform::UrlLoading
