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
// From now on no transfer is set up and every running one ends with "stopped" at its next look
// (the module's shutdown, before libcurl is cleaned up).
void CloseTransfers();
// Transfer objects that exist now.
int32_t LiveTransfers();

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

    // True when the transfer must end now: it has completed, it was stopped (or transfers were
    // closed), no byte came within the time-out, or the bytes come slower than the rate floor.
    // The reason is kept for Finish.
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
    // Ends the request with the code once the rest of the answer, when it is short, has been read
    // and dropped, so that the connection stays open for the next request; at once otherwise.
    // The callback's answer to libcurl (false: end the transfer now).
    bool Refuse(int32_t code, const std::string& reason);
    // The words for a failure that libcurl ended with the code.
    std::string CurlFailureText(CURLcode code) const;
    void Touch();
    // Bytes of the answer (header lines or body) arrived.
    void Received(size_t bytes);
    // Whether the window of the rate floor that has run out brought too few bytes; starts the
    // next window when it did not.
    bool TooSlow(uint64_t now);

    std::shared_ptr<Kestrave::URL::IUrlCallback> m_Callback;
    bool m_Blocking;
    CURL* m_Easy;
    curl_slist* m_Headers;
    uint64_t m_TimeoutNs;
    uint64_t m_LastActivityNs;
    // The rate floor: the window's length (0: no floor), its start (0 until the first byte) and
    // the bytes that came in it.
    uint64_t m_RateWindowNs = 0;
    uint64_t m_RateWindowStartNs;
    uint64_t m_RateWindowBytes;

    // The header block being read.
    int32_t m_Status;
    int64_t m_ContentLength;
    Kestrave::URL::ContentRange m_ContentRange;
    bool m_HasContentRange;
    int32_t m_ContentRangeLines = 0; // of the header block
    bool m_HasLocation;
    std::string m_ContentEncoding; // "" for none
    std::string m_ETag;
    std::string m_LastModified;

    std::string m_Url;     // as asked for
    bool m_Ranged = false; // the request asks for a byte range
    // A refused answer whose short rest is being read: the code it ends with, -1 for none.
    int32_t m_RefusedCode = -1;
    std::string m_AbortText; // why our own abort ended the transfer
    char m_ErrorText[CURL_ERROR_SIZE] = {};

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
