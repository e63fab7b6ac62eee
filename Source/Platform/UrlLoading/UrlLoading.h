// The platform's URL loading on libcurl: a request is an easy handle, run to its end on the
// calling thread when it blocks, or handed to one download thread ("KestraveCore URLDownload
// Async Thread") that drives every other request through one multi handle.
//
// Only http and https are spoken (redirects too: at most 20, never to another scheme) and
// certificates are verified (against the system's authorities, or those that SSL_CERT_FILE and
// SSL_CERT_DIR name). The proxy is the one the system proxy lookup reads from the environment.
// The file's own bytes are asked for ("Accept-Encoding: identity"): an answer to a range in
// another coding is refused, one without a range is decoded. Events reach the request's callback
// in the order status, first 2xx response, content length, content range, validators, data,
// completion; the completion comes exactly once, after the reason of a failure in words. A
// refused answer whose rest is short is read to its end, so that its connection stays open. The
// status handled is the final one, when its header block ends: interim 1xx replies and followed
// redirects are skipped. The time-out is an idle time-out: the connect time-out, and an abort once
// no byte came for that long.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Packages/URL/UrlCallback.h"

namespace Platform::UrlLoading {

// Header lines in the order they were first set; one per name (compared ignoring case).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestSpec
{
    std::string url; // as given; Perform escapes it
    std::string method;
    bool hasBody = false;
    std::string body;
    HeaderList headers;
    uint32_t timeoutMs = 0; // 0: no time-out
};

// Sets the header; a header of the same name set before is replaced (the later value wins).
void SetHeader(HeaderList& headers, const std::string& name, const std::string& value);

// The URL with control bytes, spaces, DEL and non-ASCII bytes written as %XX (upper-case hex);
// escapes already present and every other byte stay as they are.
std::string EscapeUrl(const char* url);

// The result code of a transfer that libcurl ended with the error (0 for none), blocking or not:
// a time-out (2), a host not found (7) and a connection that could not be made or broke (8) are
// told apart; every other error (a certificate refused among them) is a failure (1).
int32_t MapCurlError(int curlCode);
// The result code that refuses a final status outside 200 to 299.
int32_t MapHttpStatus(int32_t status);

// Asks the kernel to back a large block from malloc (at least 8 MiB; the size is the one asked
// for) with huge pages, so that filling a download of hundreds of MiB takes a few hundred page
// faults instead of one per 4 KiB. The advice covers every page of the block: malloc gives such a
// block a mapping of its own, and advice on a part of it would split that mapping, after which
// realloc can no longer move it by remapping and copies it instead.
void AdviseHugePages(void* block, size_t size);
// The size of at least 8 MiB, rounded up so that malloc's mapping of a block of that size is a
// whole number of huge pages: the kernel then places the mapping on huge-page boundaries, every
// page of the block can be a huge page, and realloc moves the block by moving whole huge pages
// (a mapping off the boundaries has the huge pages it moves split up). Smaller sizes unchanged.
size_t HugePageBlockSize(size_t size);

// memcpy for a target that no one reads soon, such as a download block of many MiB: the stores
// go to memory without first reading the target's lines into the cache, and without pushing the
// source (a receive buffer used again for the next block) out of it. The ranges do not overlap.
void CopyUncached(void* target, const void* source, size_t length);

// Makes libcurl ready, once per process (every request does it first). What it sets up is cleaned
// up by handlers at exit that it registers then: a caller whose own exit-time work must run while
// transfers still can (exit handlers run in the reverse order of their registration) calls this
// before it registers that work.
void Prepare();

// Starts the request. Blocking callbacks: the request is complete on return, and the answer is
// true when it completed with success. Others: true once the request has been handed to the
// download thread. False without any event when libcurl cannot take the request.
bool Perform(const RequestSpec& spec, const std::shared_ptr<Kestrave::URL::IUrlCallback>& callback);

} // namespace Platform::UrlLoading
