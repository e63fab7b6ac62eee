// The streaming queries of the archive library and their defaults before streaming starts.
#include "Packages/Tesral/StreamingSeam.h"

#include <atomic>

namespace System_Tesral {

namespace {

// Answers streaming queries through a table of functions reached by one atomic pointer, which
// starts at the fixed defaults and moves to a private copy of the caller's table once one is
// installed.
bool NotInitialised()
{
    return false;
}

bool NotStreamed(Kestrave::File::StreamRecord*)
{
    return false;
}

bool AlwaysLocal(Kestrave::File::StreamRecord*, int64_t, int64_t)
{
    return true;
}

bool CannotMarkRemote(Kestrave::File::StreamRecord*, int64_t, int64_t)
{
    return false;
}

bool ReadOnly(Kestrave::File::StreamRecord*)
{
    return true;
}

const StreamingSeam s_defaults = {NotInitialised, NotStreamed, AlwaysLocal, CannotMarkRemote,
                                  ReadOnly};
StreamingSeam s_installed = s_defaults;
std::atomic<const StreamingSeam*> s_current{&s_defaults};

} // namespace

const StreamingSeam& GetStreamingSeam()
{
    return *s_current.load(std::memory_order_acquire);
}

void SetStreamingSeam(const StreamingSeam* seam)
{
    if (seam == nullptr) {
        s_current.store(&s_defaults, std::memory_order_release);
        return;
    }
    // New readers get the defaults while the copy is overwritten; the release store below then
    // makes the finished copy visible to readers that load its address.
    s_current.store(&s_defaults, std::memory_order_release);
    s_installed = *seam;
    s_current.store(&s_installed, std::memory_order_release);
}

} // namespace System_Tesral
