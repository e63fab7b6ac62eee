// A blocking request's run on the calling thread.
#pragma once

#include <curl/curl.h>

#include "Platform/UrlLoading/CurlTransfer.h"

namespace Platform::UrlLoading {

// Runs the transfer to its end and answers libcurl's code for it; our own aborts (the idle
// time-out, the stop flag) end it with CURLE_ABORTED_BY_CALLBACK.
CURLcode RunBlocking(Transfer& transfer);

} // namespace Platform::UrlLoading
