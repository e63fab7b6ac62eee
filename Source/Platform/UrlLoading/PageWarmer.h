// Fresh pages of a large download block made ready ahead of the thread that fills the block.
//
// The kernel fills every fresh page with zeros on its first write; for a body of hundreds of MiB
// that costs about as much as receiving it. A warmer has two workers of the core's default
// thread pool fault the pages of a range in (MADV_POPULATE_WRITE, 2 MiB at a time; one from the
// start of the range, one from its middle) while the transfer runs, so that the zero-filling runs
// beside the transfer instead of inside it. Faulting in never changes what a page holds: the
// filling thread may write anywhere in the range meanwhile.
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
    // Ends the warming and waits for the worker: the block may then be moved or freed.
    void Stop();

private:
    static uint32_t Run(void* self);

    // One part of the range, warmed by one worker.
    struct Part
    {
        PageWarmer* warmer;
        uintptr_t begin;
        uintptr_t end;
        Kestrave::Thread::ThreadRecord* task;
    };

    std::atomic<bool> m_Stop{false};
    Part m_Parts[2] = {};
};

} // namespace Platform::UrlLoading
