// MultiServerCallback: forwarding to the caller, detaching, and the server statistics.
#include "Packages/URL/MultiServerCallback.h"

#include "System/Time/Time.h"

namespace Kestrave::URL {

// The base class is initialised before the members, so user->GetTimeout() runs before std::move
// empties the pointer. Both user and list must be non-null. The start time is taken here, so
// latency and throughput are measured from construction.
MultiServerCallback::MultiServerCallback(std::shared_ptr<IUrlCallback> user, const char* serverUrl,
                                         const char* host, ServerList* list)
    : HttpCallback(user->GetTimeout()), m_User(std::move(user)),
      m_ServerUrl(serverUrl ? serverUrl : ""), m_Host(host ? host : ""), m_ServerList(list),
      m_StartTicks(Kestrave::Time::GetTicksNs()), m_BytesReceived(0), m_Forwarded(false)
{
    // Held until the destructor, so an attempt whose caller has been detached can still record its
    // statistics in the list.
    m_ServerList->AddRef();
    m_Blocking = false; // every attempt runs on the download thread
    // GetHeaders is not overridden, so the request reads this copy, and each attempt can carry its
    // own Host entry without touching the caller's map.
    if (const HeaderMap* headers = m_User->GetHeaders())
        m_Headers = *headers;
    if (!m_Host.empty())
        m_Headers["Host"] = m_Host;
}

MultiServerCallback::~MultiServerCallback()
{
    m_ServerList->Release();
}

// Hands out a copy of the pointer: a getter can then call the caller without holding m_Mutex, and
// the object outlives that call even if WaitForAnswer detaches it meanwhile.
std::shared_ptr<IUrlCallback> MultiServerCallback::User()
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    return m_User;
}

bool MultiServerCallback::GetUserFlag()
{
    auto user = User();
    return user ? user->GetUserFlag() : HttpCallback::GetUserFlag();
}

const ByteRange* MultiServerCallback::GetRange()
{
    auto user = User();
    return user ? user->GetRange() : HttpCallback::GetRange();
}

const Cookie* MultiServerCallback::GetCookie()
{
    auto user = User();
    return user ? user->GetCookie() : HttpCallback::GetCookie();
}

const char* MultiServerCallback::GetContentType()
{
    auto user = User();
    return user ? user->GetContentType() : nullptr;
}

const char* MultiServerCallback::GetBody()
{
    auto user = User();
    return user ? user->GetBody() : nullptr;
}

uint32_t MultiServerCallback::GetTimeout()
{
    auto user = User();
    return user ? user->GetTimeout() : HttpCallback::GetTimeout();
}

const char* MultiServerCallback::GetMethod()
{
    auto user = User();
    return user ? user->GetMethod() : HttpCallback::GetMethod();
}

// Bytes are counted after detaching too, because RecordCompletion needs them for the throughput;
// the block itself is then refused with false. m_Mutex stays held through the caller's method, so
// WaitForAnswer cannot detach the caller in the middle of it.
bool MultiServerCallback::OnData(const void* data, uint32_t length)
{
    m_BytesReceived += length;
    Kestrave::Lock::AutoLock lock(m_Mutex);
    return m_User ? m_User->OnData(data, length) : false;
}

void MultiServerCallback::OnContentLength(int32_t length)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    if (m_User)
        m_User->OnContentLength(length);
}

void MultiServerCallback::OnContentRange(const ContentRange& range)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    if (m_User)
        m_User->OnContentRange(range);
}

void MultiServerCallback::OnValidators(const AnswerValidators& validators)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    if (m_User)
        m_User->OnValidators(validators);
}

void MultiServerCallback::OnFailureText(const char* text)
{
    HttpCallback::OnFailureText(text);
    Kestrave::Lock::AutoLock lock(m_Mutex);
    if (m_User)
        m_User->OnFailureText(text);
}

bool MultiServerCallback::IsStopped()
{
    if (HttpCallback::IsStopped())
        return true;
    auto user = User();
    return user && user->IsStopped();
}

void MultiServerCallback::SetHttpStatus(int32_t status)
{
    HttpCallback::SetHttpStatus(status);
    Kestrave::Lock::AutoLock lock(m_Mutex);
    if (m_User)
        m_User->SetHttpStatus(status);
}

void MultiServerCallback::OnResponse()
{
    {
        Kestrave::Lock::AutoLock lock(m_Mutex);
        if (m_User) {
            // Set under m_Mutex before the caller runs: a WaitForAnswer that has just timed out
            // blocks on the mutex, then sees the flag and leaves the caller attached.
            m_Forwarded = true;
            Kestrave::Lock::EventSet(&m_Answered);
            m_User->OnResponse();
        }
    }
    m_ServerList->RecordLatency(m_ServerUrl.c_str(), m_StartTicks);
}

void MultiServerCallback::OnComplete(int32_t result)
{
    {
        Kestrave::Lock::AutoLock lock(m_Mutex);
        if (m_User) {
            m_Forwarded = true;
            Kestrave::Lock::EventSet(&m_Answered);
            m_User->OnComplete(result);
        }
    }
    m_ServerList->RecordCompletion(m_ServerUrl.c_str(), result, m_BytesReceived, m_StartTicks);
    // The base signals m_Completed, so it comes last: a thread waiting on this attempt finds the
    // statistics already recorded.
    HttpCallback::OnComplete(result);
}

bool MultiServerCallback::WaitForAnswer(uint32_t timeoutMs)
{
    if (Kestrave::Lock::EventWaitTimeout(timeoutMs, &m_Answered))
        return false;
    Kestrave::Lock::AutoLock lock(m_Mutex);
    // An answer can arrive between the time-out and the lock. The caller has then been told
    // already, so it must stay with this server.
    if (m_Forwarded)
        return false;
    m_User.reset();
    m_ServerList->RecordTimeout(m_ServerUrl.c_str());
    return true;
}

} // namespace Kestrave::URL
