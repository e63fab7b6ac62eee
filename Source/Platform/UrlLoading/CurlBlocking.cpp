// RunBlocking: the transfer on a multi handle of its own, driven by the calling thread.
//
// curl_easy_perform would do the same, but while no byte arrives it wakes about once a second
// only, to call the progress callback: an idle time-out of a few hundred milliseconds would end
// up to a second late. Here every wait for the sockets ends when the time-out falls due (and at
// least every 50 ms, so that a stop request from another thread is seen).
#include "Platform/UrlLoading/CurlBlocking.h"

namespace Platform::UrlLoading {

namespace {

constexpr int k_MaxWaitMs = 50;

} // namespace

CURLcode RunBlocking(Transfer& transfer)
{
    CURL* easy = transfer.Easy();
    CURLM* multi = curl_multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                code = message->data.result;
                done = true;
            }
        }
        if (done)
            break;
        if (running == 0) {
            // Ended without a word of how: counted as a broken connection.
            code = CURLE_RECV_ERROR;
            break;
        }
        if (transfer.ShouldAbort()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, transfer.WaitMs(k_MaxWaitMs), nullptr) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return code;
}

} // namespace Platform::UrlLoading
