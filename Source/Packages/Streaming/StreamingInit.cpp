// InitializeStreaming and the state it sets up: the initialised flag, the installed queue and the
// manifest look-ups of the streaming layer.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Packages/Streaming/Archives/ArchiveStreaming.h"
#include "Packages/Streaming/FileLayer/FileStackStreaming.h"
#include "Packages/Streaming/Streaming.h"
#include "Packages/Streaming/StreamingInternal.h"
#include "Packages/Streaming/Transport/Transport.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/URL/HttpClient.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"

namespace Kestrave::Streaming {

constinit std::atomic<bool> g_StreamingInitialized{false};
constinit std::atomic<IQueue*> g_DefaultQueue{nullptr};

namespace {

constexpr int32_t kPathLength = 1024;
constexpr int32_t kFileCategory = 1;
constexpr int32_t kManifestCategory = 20;

// Built once, started by every initialisation (a Stop at shutdown leaves it stopped), and never
// destroyed: the file module's shutdown at exit may still stop it.
IQueue* DefaultBasicQueue()
{
    static BasicQueue* queue = new BasicQueue();
    return queue->Start(false) ? queue : nullptr;
}

bool IsDirectoryPath(const char* path, std::string& absolute)
{
    char buffer[kPathLength];
    if (!path || !*path || !File::MakeAbsolutePath(path, buffer, sizeof buffer, false))
        return false;
    absolute = buffer;
    return File::IsDirectory(buffer);
}

// The folder part of the manifest's absolute path; empty when there is none.
std::string ManifestFolder(const std::string& absolute)
{
    const std::string& folder = absolute;
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? "/" : folder.substr(0, slash);
}

// Changes back to the remembered folder on every way out.
class WorkingDirectoryScope
{
public:
    WorkingDirectoryScope() { m_saved = File::GetWorkingDirectory(m_folder, sizeof m_folder); }
    ~WorkingDirectoryScope()
    {
        if (m_changed && !File::SetWorkingDirectory(m_folder))
            Debug::PushError(0, "InitializeStreaming - Failed to restore working directory",
                             kFileCategory);
    }
    WorkingDirectoryScope(const WorkingDirectoryScope&) = delete;
    WorkingDirectoryScope& operator=(const WorkingDirectoryScope&) = delete;

    bool ChangeTo(const std::string& folder)
    {
        if (!File::SetWorkingDirectory(folder.c_str()))
            return false;
        m_changed = m_saved;
        return true;
    }

private:
    char m_folder[kPathLength] = {};
    bool m_saved = false;
    bool m_changed = false;
};

// At exit streaming shuts down before the objects it uses are destroyed: registered after their
// construction, the handler runs before their destructors (the file module's own shutdown, which
// would otherwise reach the layer, comes after them).
void ShutdownAtExit()
{
    // Threads the program left running may still read: their transfers end now and no new one
    // starts, so that nothing runs on the state that exit destroys after this.
    Transport::SetTransfersDisabled(true);
    FileStack_Streaming::Shutdown();
}

bool IsHttp(const char* location)
{
    return Kestrave::URL::IsHttpUrl(location);
}

} // namespace

Manifests::FileItem* FindStreamedFile(const char* path, int32_t* outKey)
{
    if (!path)
        return nullptr;
    ManifestInfo* store = GetManifestInfo();
    const int32_t key = store->LookupPathKey(path);
    if (outKey)
        *outKey = key;
    return key < 0 ? nullptr : store->FindFileItemByKey(key);
}

Manifests::FileItem* FindStreamedFile(int32_t key)
{
    return key < 0 ? nullptr : GetManifestInfo()->FindFileItemByKey(key);
}

bool IsStreamingInitialized()
{
    return g_StreamingInitialized;
}

bool IsUsingFallbackManifest()
{
    return GetManifestInfo()->m_FromFallback;
}

IQueue* GetDefaultQueue()
{
    return g_DefaultQueue;
}

} // namespace Kestrave::Streaming

bool InitializeStreaming(const char* manifest, const char* baseDirectory,
                         Kestrave::Streaming::IQueue* queue, const char* fallbackManifest)
{
    using namespace Kestrave;
    using namespace Kestrave::Streaming;
    if (g_StreamingInitialized)
        return true;

    // The file functions below also build the real file stack, which the layer goes on.
    WorkingDirectoryScope directory;
    std::string base;
    // A local manifest is loaded by its absolute path: a relative one would not be found from
    // the folder changed to.
    std::string location = manifest ? manifest : "";
    if (manifest && !IsHttp(manifest)) {
        char absolute[kPathLength];
        if (File::MakeAbsolutePath(manifest, absolute, sizeof absolute, false))
            location = absolute;
    }
    bool changed = true;
    if (IsDirectoryPath(baseDirectory, base))
        changed = directory.ChangeTo(base);
    else if (manifest && !IsHttp(manifest)) {
        const std::string folder = ManifestFolder(location);
        changed = !folder.empty() && directory.ChangeTo(folder);
    }
    if (!changed) {
        Debug::PushError(0, "InitializeStreaming - Failed to change working directory",
                         kFileCategory);
        return false;
    }

    if (!LoadManifest(manifest ? location.c_str() : nullptr,
                      base.empty() ? baseDirectory : base.c_str(), fallbackManifest)) {
        Debug::PushError(0, "InitializeStreaming - Could not load manifest", kManifestCategory);
        return false;
    }
    IQueue* installed = queue ? queue : DefaultBasicQueue();
    g_DefaultQueue = installed;
    GetManifestInfo()->m_ServerList->SortByScore();
    FileStack_Streaming::Install();
    Storage::SetWrittenBytesHook(&RecordWrittenBytes);
    SFileEnableReadRetry(false);
    Transport::ResetStatistics();
    // The archive library asks its storage streams' locality from here on.
    InstallArchiveSeam();
    g_StreamingInitialized = true;
    // The URL loading registers its own exit-time cleanup when it starts: it starts first, so
    // that streaming shuts down (its transfers ended) before that cleanup runs.
    URL::PrepareUrlLoading();
    static const bool s_exitHandler = atexit(&ShutdownAtExit) == 0;
    (void)s_exitHandler;
    return true;
}
