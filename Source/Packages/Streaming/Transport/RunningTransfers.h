// The HTTP transfers that run now, so that a shutdown can end them: each transfer registers its
// request callback for as long as it runs; StopTransfers sets the transfers-disabled flag, so that
// no further try starts, and stops every registered request, which the HTTP client then ends with
// "stopped" at its next look.
#pragma once

#include "Packages/URL/UrlCallback.h"

namespace Kestrave::Streaming::Transport {

class RunningTransfer
{
public:
    explicit RunningTransfer(Kestrave::URL::HttpCallback* callback);
    ~RunningTransfer();
    RunningTransfer(const RunningTransfer&) = delete;
    RunningTransfer& operator=(const RunningTransfer&) = delete;

private:
    Kestrave::URL::HttpCallback* m_Callback;
};

// Disables transfers and stops the requests of the running ones; each of them then fails.
void StopTransfers();

} // namespace Kestrave::Streaming::Transport
