// System proxy lookup: the environment's answer, or one libproxy query on a helper thread, awaited
// for at most a time limit.
#include "Platform/Proxy/Proxy.h"

#include <dlfcn.h>
#include <link.h>
#include <proxy.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "Platform/Posix/SizedThread.h"

namespace Platform::Proxy {
namespace {

std::atomic<int32_t> g_pendingLookups{0};

// The helper's stack: libproxy and the configuration libraries below it, not the default size
// (the stack limit's, 8 MiB as a rule) for each of the many look-ups the network table makes.
constexpr size_t kLookupStackBytes = 1024 * 1024;

// What the caller and the helper share; whichever of them lets go last frees it.
struct Lookup
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool answered = false;
    std::string url;
    std::vector<std::string> proxies;
};

// A scheme of letters, digits, '+', '-' and '.' starting with a letter, "://" and something
// behind it.
bool LooksLikeURL(const char* text)
{
    if (!isalpha(static_cast<unsigned char>(text[0])))
        return false;
    const char* p = text;
    while (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.')
        ++p;
    return p[0] == ':' && p[1] == '/' && p[2] == '/' && p[3] != '\0';
}

int PinModule(dl_phdr_info* info, size_t, void*)
{
    if (info->dlpi_name != nullptr && strstr(info->dlpi_name, "/libproxy/") != nullptr)
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

// libproxy loads its plug-ins (the script runner among them) with every factory and unloads them
// with it. The script runner's JavaScript engine leaves threads and thread-exit destructors
// behind that would then run unloaded code, so the plug-ins, once loaded, stay loaded.
void PinLoadedModules()
{
    dl_iterate_phdr(PinModule, nullptr);
}

// The process's one factory with the plug-ins pinned, made on the first lookup and kept: libproxy
// keeps the script it fetched in its factory, so one factory fetches it once per run. Lookups on
// the factory run one at a time (libproxy locks it for each).
pxProxyFactory* SharedFactory()
{
    static std::mutex making;
    static pxProxyFactory* factory = nullptr;
    std::lock_guard<std::mutex> hold(making);
    if (factory == nullptr) {
        factory = px_proxy_factory_new();
        if (factory != nullptr)
            PinLoadedModules();
    }
    return factory;
}

void RunLookup(const std::shared_ptr<Lookup>& lookup)
{
    std::vector<std::string> proxies;
    bool answered = false;
    if (pxProxyFactory* factory = SharedFactory()) {
        char** list = px_proxy_factory_get_proxies(factory, lookup->url.c_str());
        if (list != nullptr) {
            // A list that cannot be copied counts as no answer.
            try {
                for (char** entry = list; *entry != nullptr; ++entry)
                    proxies.emplace_back(*entry);
                answered = true;
            } catch (const std::bad_alloc&) {
                proxies.clear();
            }
            px_proxy_factory_free_proxies(list);
        }
    }
    {
        std::lock_guard<std::mutex> hold(lookup->mutex);
        lookup->proxies = std::move(proxies);
        lookup->answered = answered;
        lookup->done = true;
    }
    lookup->finished.notify_all();
    g_pendingLookups.fetch_sub(1);
}

} // namespace

bool GetProxiesForURL(const char* url, int32_t timeLimitMs, std::vector<std::string>* out)
{
    if (out == nullptr)
        return false;
    out->clear();
    if (url == nullptr || !LooksLikeURL(url))
        return false;
    std::string fromEnvironment;
    if (EnvironmentProxy(url, &fromEnvironment)) {
        out->push_back(fromEnvironment);
        return true;
    }

    auto lookup = std::make_shared<Lookup>();
    lookup->url = url;
    g_pendingLookups.fetch_add(1);
    if (!Platform::Posix::StartDetachedThread([lookup] { RunLookup(lookup); }, kLookupStackBytes)) {
        g_pendingLookups.fetch_sub(1);
        return false;
    }

    std::unique_lock<std::mutex> hold(lookup->mutex);
    const auto limit = std::chrono::milliseconds(timeLimitMs > 0 ? timeLimitMs : 0);
    if (!lookup->finished.wait_for(hold, limit, [&] { return lookup->done; }))
        return false;
    if (!lookup->answered)
        return false;
    *out = std::move(lookup->proxies);
    return true;
}

} // namespace Platform::Proxy

namespace System_Proxy {

int32_t PendingLookups()
{
    return Platform::Proxy::g_pendingLookups.load();
}

} // namespace System_Proxy
