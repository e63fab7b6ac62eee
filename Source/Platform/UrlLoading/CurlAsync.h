// The download thread: one core thread that owns a multi handle and runs every non-blocking
// transfer, fed through a locked queue and woken by curl_multi_wakeup.
#pragma once

#include <memory>

#include "Platform/UrlLoading/CurlTransfer.h"

namespace Platform::UrlLoading {

// Starts the thread on first use and queues the transfer; false when the thread cannot run.
bool StartAsync(std::unique_ptr<Transfer> transfer);

} // namespace Platform::UrlLoading
