// The download thread "KestraveCore URLDownload Async Thread".
//
// New transfers wait in a queue under a mutex until the thread adds them to its multi handle.
// Between rounds the thread waits in curl_multi_poll for at most 50 ms, and never past the next
// idle time-out, so that time-outs and stop requests are seen while a transfer is silent. While
// transfers run, it first looks at their sockets without sleeping for a few tens of microseconds:
// on a fast link the next bytes are there by then, and a thread that sleeps between them is woken
// for each, which costs more than the bytes take to come. At exit the module registry stops the
// thread: the transfers still running complete with "stopped", the thread is joined and libcurl
// is cleaned up.
#include "Platform/UrlLoading/CurlAsync.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "Kestrave/Lock.h"
#include "Packages/URL/ResultCodes.h"
#include "System/Thread/Thread.h"
#include "System/Using/Using.h"

namespace Platform::UrlLoading {

namespace {

constexpr int k_PollMs = 50;
// How long the thread polls the sockets of running transfers without sleeping before it waits.
constexpr auto k_BusyPollTime = std::chrono::microseconds(50);
// How long the shutdown waits for blocking transfers on other threads to end (they look every
// 50 ms); past it libcurl is left as it is for the process's end.
constexpr int k_LiveWaitMs = 2000;

struct Engine
{
    Kestrave::Lock::Mutex queueMutex;
    std::vector<std::unique_ptr<Transfer>> queue;
    CURLM* multi = nullptr;
    Kestrave::Thread::ThreadRecord* thread = nullptr;
    std::atomic<bool> stop{false};
    // Set with each transfer queued: a busy poll may take the wake-up that came with it.
    std::atomic<bool> queued{false};
};

Kestrave::Lock::Once g_StartOnce;
Engine* g_Engine = nullptr;

void EndTransfer(CURLM* multi, std::map<CURL*, std::unique_ptr<Transfer>>& running, CURL* easy,
                 CURLcode code)
{
    auto found = running.find(easy);
    if (found == running.end())
        return;
    curl_multi_remove_handle(multi, easy);
    found->second->Finish(code);
    running.erase(found);
}

// Polls the sockets without waiting until one has something, a transfer is queued or the stop
// is set (whose wake-up such a poll takes), or k_BusyPollTime has passed; true for all but the
// last.
bool BusyPoll(Engine* engine)
{
    const auto until = std::chrono::steady_clock::now() + k_BusyPollTime;
    do {
        int ready = 0;
        if (curl_multi_poll(engine->multi, nullptr, 0, 0, &ready) != CURLM_OK)
            return false;
        if (ready > 0 || engine->queued.load(std::memory_order_acquire) || engine->stop)
            return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

uint32_t Run(void* parameter)
{
    auto* engine = static_cast<Engine*>(parameter);
    std::map<CURL*, std::unique_ptr<Transfer>> running;
    while (!engine->stop) {
        std::vector<std::unique_ptr<Transfer>> arrived;
        {
            Kestrave::Lock::AutoLock lock(engine->queueMutex);
            arrived.swap(engine->queue);
            engine->queued.store(false, std::memory_order_relaxed);
        }
        for (auto& transfer : arrived) {
            CURL* easy = transfer->Easy();
            if (curl_multi_add_handle(engine->multi, easy) != CURLM_OK) {
                transfer->Complete(Kestrave::URL::RESULT_FAILURE);
                continue;
            }
            running.emplace(easy, std::move(transfer));
        }

        int active = 0;
        curl_multi_perform(engine->multi, &active);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(engine->multi, &left)) {
            if (message->msg == CURLMSG_DONE)
                EndTransfer(engine->multi, running, message->easy_handle, message->data.result);
        }
        // Silent transfers: the idle time-out and stop requests.
        std::vector<CURL*> aborted;
        for (auto& [easy, transfer] : running) {
            if (transfer->ShouldAbort())
                aborted.push_back(easy);
        }
        for (CURL* easy : aborted)
            EndTransfer(engine->multi, running, easy, CURLE_ABORTED_BY_CALLBACK);

        // Not past the next idle time-out that falls due.
        int waitMs = k_PollMs;
        for (auto& entry : running)
            waitMs = std::min(waitMs, entry.second->WaitMs(k_PollMs));
        if (!running.empty() && BusyPoll(engine))
            continue;
        curl_multi_poll(engine->multi, nullptr, 0, waitMs, nullptr);
    }

    for (auto& [easy, transfer] : running) {
        curl_multi_remove_handle(engine->multi, easy);
        transfer->Complete(Kestrave::URL::RESULT_STOPPED);
    }
    Kestrave::Lock::AutoLock lock(engine->queueMutex);
    for (auto& transfer : engine->queue)
        transfer->Complete(Kestrave::URL::RESULT_STOPPED);
    engine->queue.clear();
    return 0;
}

void Start(void*)
{
    GlobalInit();
    auto* engine = new Engine();
    engine->multi = curl_multi_init();
    if (!engine->multi ||
        !Kestrave::Thread::Create(&Run, engine, &engine->thread,
                                  "KestraveCore URLDownload Async Thread", 0, 0)) {
        if (engine->multi)
            curl_multi_cleanup(engine->multi);
        delete engine;
        return;
    }
    g_Engine = engine;
}

// Module shutdown at exit: closes the transfers, stops and joins the thread, then releases
// libcurl. The engine itself stays: a request that another thread starts now finds it stopped.
void Shutdown()
{
    CloseTransfers();
    if (Engine* engine = g_Engine) {
        {
            Kestrave::Lock::AutoLock lock(engine->queueMutex);
            engine->stop = true;
            curl_multi_wakeup(engine->multi);
        }
        Kestrave::Thread::Join(engine->thread);
        Kestrave::Thread::Release(engine->thread);
        Kestrave::Lock::AutoLock lock(engine->queueMutex);
        curl_multi_cleanup(engine->multi);
        engine->multi = nullptr;
    }
    for (int waited = 0; LiveTransfers() > 0; ++waited) {
        if (waited == k_LiveWaitMs)
            return;
        usleep(1000);
    }
    curl_global_cleanup();
}

// The module's use in the registry: it shuts down before the thread module it runs on.
struct ModuleUse
{
    ModuleUse() : use("Kestrave::URL", &Shutdown)
    {
        Kestrave::Using::AddDependency("Kestrave::URL", "Kestrave::Thread");
        Kestrave::Using::AddDependency("Kestrave::URL", "Kestrave::Memory");
    }
    Kestrave::Using use;
};
ModuleUse s_ModuleUse;

} // namespace

bool StartAsync(std::unique_ptr<Transfer> transfer)
{
    Kestrave::Lock::CallOnce(&g_StartOnce, &Start, nullptr);
    Engine* engine = g_Engine;
    if (!engine)
        return false;
    // The stop is set, and the queue drained for the last time, under the queue's mutex: a
    // transfer queued here is either drained or refused.
    Kestrave::Lock::AutoLock lock(engine->queueMutex);
    if (engine->stop)
        return false;
    engine->queue.push_back(std::move(transfer));
    engine->queued.store(true, std::memory_order_release);
    curl_multi_wakeup(engine->multi);
    return true;
}

} // namespace Platform::UrlLoading
