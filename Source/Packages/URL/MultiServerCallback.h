// One attempt of a fetch through a server list on one server: it answers the caller's questions
// and forwards the events to the caller until the fetch abandons it, and records the server's
// statistics in every case.
#pragma once

#include <memory>
#include <string>

#include "Packages/URL/ServerList.h"
#include "Packages/URL/UrlCallback.h"

namespace Kestrave::URL {

class MultiServerCallback : public HttpCallback
{
public:
    MultiServerCallback(std::shared_ptr<IUrlCallback> user, const char* serverUrl, const char* host,
                        ServerList* list);
    ~MultiServerCallback() override;

    bool GetUserFlag() override;
    const ByteRange* GetRange() override;
    const Cookie* GetCookie() override;
    const char* GetContentType() override;
    const char* GetBody() override;
    uint32_t GetTimeout() override;
    const char* GetMethod() override;
    void OnComplete(int32_t result) override;
    void OnResponse() override;
    void OnContentLength(int32_t length) override;
    void SetHttpStatus(int32_t status) override;
    bool OnData(const void* data, uint32_t length) override;
    void OnContentRange(const ContentRange& range) override;
    void OnValidators(const AnswerValidators& validators) override;
    void OnFailureText(const char* text) override;
    // The attempt's own stop flag, or the caller's while it is attached: a caller that stops its
    // request ends the attempt that runs for it.
    bool IsStopped() override;

    // Waits up to the time for the first response or the completion; true when none came and
    // the next server is to be tried (the caller is then detached and a time-out counted).
    bool WaitForAnswer(uint32_t timeoutMs);

    std::shared_ptr<IUrlCallback> m_User;
    Kestrave::Lock::Event m_Answered;
    std::string m_ServerUrl;
    std::string m_Host;
    ServerList* m_ServerList;
    uint64_t m_StartTicks;
    int64_t m_BytesReceived;
    Kestrave::Lock::Mutex m_Mutex;
    bool m_Forwarded;

private:
    // The caller while it is attached, else null; taken under m_Mutex.
    std::shared_ptr<IUrlCallback> User();
};

} // namespace Kestrave::URL
