// HttpCallback and HttpPostCallback: a request's data into its download buffer, cut at the end of
// the requested byte range.
#include "Packages/URL/UrlCallback.h"

#include <algorithm>

namespace Kestrave::URL {

HttpCallback::HttpCallback(uint32_t timeoutMs)
    : m_Blocking(true), m_UserFlag(false), m_Stopped(false), m_Done(false), m_OptionFlag(true),
      m_HttpStatus(0), m_Result(0), m_Range{-1, -1},
      m_ContentLength(-1), m_Cookie{nullptr, nullptr}, m_Timeout(timeoutMs), m_Method("GET")
{}

// The event is signalled last, so a thread returning from Wait finds the buffer finished and the
// result stored.
void HttpCallback::OnComplete(int32_t result)
{
    if (m_Buffer)
        m_Buffer->Finish();
    m_Done = true;
    m_Result = result;
    Kestrave::Lock::EventSet(&m_Completed);
}

void HttpCallback::OnContentLength(int32_t length)
{
    m_ContentLength = length;
    if (!m_Buffer)
        return;
    int64_t size = length;
    // For the range 0 to 99 and a length of 5000 this reserves 100 bytes. An unknown length of -1
    // stays -1 and is raised to 0 below.
    if (m_Range.first >= 0)
        size = std::min(size, m_Range.last - m_Range.first + 1);
    m_Buffer->Reserve(static_cast<uint64_t>(std::max<int64_t>(size, 0)));
}

bool HttpCallback::OnData(const void* data, uint32_t length)
{
    // Blocks that still arrive after the end are dropped but reported as accepted, so they do not
    // look like a refusal by the buffer.
    if (m_Stopped || m_Done)
        return true;
    if (!m_Buffer)
        return false;
    uint64_t accept = length;
    if (m_Range.first >= 0) {
        const uint64_t rangeLength = static_cast<uint64_t>(m_Range.last - m_Range.first + 1);
        const uint64_t held = m_Buffer->GetSize();
        // With the range 0 to 99, 80 bytes held and a block of 50, the sum of 130 exceeds 100: the
        // request is stopped and only 20 bytes are appended. A block that fills the range exactly
        // does not stop it.
        if (held + length > rangeLength) {
            m_Stopped = true;
            accept = held < rangeLength ? rangeLength - held : 0;
        }
    }
    return m_Buffer->Append(data, static_cast<int32_t>(accept));
}

// Clears the outcome and the buffer's contents but keeps the request's description: method, range,
// headers, cookie and time-out. m_HttpStatus also keeps its last value.
void HttpCallback::Reset()
{
    m_Result = 0;
    m_ContentRange = ContentRange{};
    m_ContentLength = -1;
    m_Validators = AnswerValidators{};
    m_FailureText.clear();
    m_Stopped = false;
    m_Done = false;
    if (m_Buffer)
        m_Buffer->Clear();
}

HttpPostCallback::HttpPostCallback(const char* body, const char* contentType, uint32_t timeoutMs)
    : HttpCallback(timeoutMs), m_ContentType(contentType ? contentType : "text/html"),
      m_Body(body ? body : "")
{}

} // namespace Kestrave::URL
