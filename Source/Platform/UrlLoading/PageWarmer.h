// Fresh pages of a large download block made ready ahead of the thread that fills the block.
//
// The kernel fills every fresh page with zeros on its first write; for a body of hundreds of MiB
// that costs about as much as receiving it. A warmer has two workers of the core's default
// thread pool fault the pages of a range in while the transfer runs (MADV_POPULATE_WRITE, 2 MiB
// at a time on the huge-page grid, each worker taking the next step not yet taken from the start
// of the range on), so that the zero-filling runs beside the transfer instead of inside it and
// keeps ahead of it even where one worker alone would not. Faulting in never changes what a page
// holds: the filling thread may write anywhere in the range meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "System/Thread/Thread.h"

namespace Platform::UrlLoading {

class PageWarmer
{
public:
    PageWarmer() = default;
    ~PageWarmer() { Stop(); }
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;

    // Warms the whole pages inside the range, after stopping a warming in progress. Ranges below
    // 16 MiB are left to the filling thread.
    void Start(void* data, size_t size);
    // Ends the warming and waits for the workers: the block may then be moved or freed.
    void Stop();

private:
    static uint32_t Run(void* self);

    std::atomic<bool> m_Stop{false};
    std::atomic<uintptr_t> m_Next{0}; // the next step to take
    uintptr_t m_Start = 0;            // the first page of the range
    uintptr_t m_End = 0;
    Kestrave::Thread::ThreadRecord* m_Tasks[2] = {};
};

} // namespace Platform::UrlLoading
