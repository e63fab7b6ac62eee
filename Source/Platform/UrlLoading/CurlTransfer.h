// One request on one libcurl easy handle: the options, the header, data and progress callbacks
// that turn libcurl's view into the request callback's events, and the single completion.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Packages/URL/WholeBody.h"
#include "Platform/UrlLoading/UrlLoading.h"

namespace Platform::UrlLoading {

// curl_global_init, once per process.
void GlobalInit();

class Transfer
{
public:
    Transfer(std::shared_ptr<Kestrave::URL::IUrlCallback> callback, bool blocking);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Makes the easy handle for the request; false when libcurl refuses it.
    bool Setup(const RequestSpec& spec);
    CURL* Easy() const { return m_Easy; }

    // True when the transfer must end now: it has completed, it was stopped, or no byte came
    // within the time-out. The reason is kept for Finish.
    bool ShouldAbort();
    // Milliseconds until the idle time-out falls due, at most limit (1 or more): how long a wait
    // for the transfer's sockets may last so that the time-out is seen in time.
    int WaitMs(int limit) const;
    // Ends the request after libcurl has returned the code (once; later calls do nothing).
    void Finish(CURLcode code);
    // Completes with the code unless the request has completed already.
    void Complete(int32_t code);
    // The code the request completed with, -1 before its completion.
    int32_t ResultCode() const { return m_ResultCode; }

private:
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static int ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    bool OnHeaderLine(const std::string& line);
    bool OnHeaderBlockEnd();
    bool OnBody(const char* data, size_t length);
    void Touch();

    std::shared_ptr<Kestrave::URL::IUrlCallback> m_Callback;
    bool m_Blocking;
    CURL* m_Easy;
    curl_slist* m_Headers;
    uint64_t m_TimeoutNs;
    uint64_t m_LastActivityNs;

    // The header block being read.
    int32_t m_Status;
    int64_t m_ContentLength;
    bool m_HasLocation;

    bool m_SawHeaderBlock; // any status line arrived
    bool m_Redirected;     // a redirect was about to be followed
    bool m_Accepted;       // the final status was handled and accepted
    bool m_Completed;
    int32_t m_AbortCode; // our own abort's result code, -1 for none
    int32_t m_ResultCode;
    // A blocking request's data, handed over at the end.
    Kestrave::URL::WholeBody m_Body;
};

} // namespace Platform::UrlLoading
