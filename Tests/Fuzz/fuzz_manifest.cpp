// Fuzz harness of the manifest reader: the input is manifest text up to its first NUL byte; the
// bytes after it are the text that every indirect manifest ("manifest=http://...",
// "manifest_partial=...") fetches, served by a download hook from memory. Inputs that name a
// nested manifest on the local disk are left alone: the fuzzer would read devices and files of
// the machine.
//
// What must hold: no fault; the store answers its queries (listings, server choice, file URLs,
// statistics, digests); a text that reads and links is written as the fallback copy would be, and
// that copy reads again into the same files: every file the writer kept (one whose text fits
// its 1024-character buffer) with its name, server name, size, version, flags, server path,
// transport and tags, and no other file.
#include <strings.h>

#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Streaming/Transport/Transport.h"
#include "System/File/File.h"

namespace {

namespace Streaming = Kestrave::Streaming;
namespace Manifests = Kestrave::Streaming::Manifests;

std::string g_Indirect;

int32_t ServeIndirect(const char*, Kestrave::URL::ServerList*,
                      const std::shared_ptr<Kestrave::URL::HttpCallback>& callback)
{
    callback->SetHttpStatus(200);
    callback->OnResponse();
    callback->OnData(g_Indirect.data(), static_cast<uint32_t>(g_Indirect.size()));
    callback->OnComplete(0);
    return 1;
}

// Draws 0, 1, 2 ... in turn: the same input chooses the same servers.
class CountingDraws : public Streaming::ManifestRandomNumberGenerator
{
public:
    int32_t operator()(int32_t n) override { return n > 0 ? m_Next++ % n : 0; }
    int32_t m_Next = 0;
};

// Whether a line of the text names a nested manifest that is no URL (read from the disk).
bool NamesLocalManifest(std::string text)
{
    char* position = text.data();
    char* end = position + strlen(position);
    while (position < end && *position) {
        char* key = nullptr;
        char* value = nullptr;
        int32_t consumed = 0;
        if (!Manifests::GetItemTag(position, &value, &key, &consumed) || consumed <= 0)
            return false;
        if (key && strcasecmp(key, "manifest") == 0 && strncasecmp(value, "http://", 7) != 0)
            return true;
        position += consumed;
    }
    return false;
}

struct Store
{
    explicit Store(const std::string& base) : info(new Streaming::ManifestInfo())
    {
        info->AddRef();
        info->m_BaseFolder = base;
        info->SetRandomSourceForTesting(new CountingDraws());
    }
    ~Store() { info->Release(); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    Streaming::ManifestInfo* info;
};

void AskQueries(Streaming::ManifestInfo* store, const std::string& base)
{
    for (const Streaming::FileRecord& record : store->GetFileList()) {
        FUZZ_CHECK(record.localPath != nullptr && record.remotePath != nullptr);
        const int32_t key = store->LookupPathKey(record.localPath);
        FUZZ_CHECK(key >= 0);
        store->GetFileUrl(key);
        store->GetMaxRetry(record.remotePath, key);
        store->GetFileTransport(key);
    }
    // While a server has usage, every choice picks one (and counts it); else none.
    auto uses = [&] {
        int64_t total = 0;
        for (const auto& entry : store->m_Servers)
            total += entry.second.m_UseCount;
        return total;
    };
    bool anyUsage = false;
    const Kestrave::Time::Timestamp now = Manifests::CurrentTimeOfDay();
    for (const auto& entry : store->m_Servers)
        anyUsage = anyUsage || Manifests::UsageAt(entry.second, now) > 0;
    for (int i = 0; i < 3; ++i) {
        const int64_t before = uses();
        const std::string chosen = store->ChooseServer({});
        FUZZ_CHECK(uses() == before + (anyUsage ? 1 : 0));
        FUZZ_CHECK(anyUsage || chosen.empty());
    }
    store->GetStatisticsText();
    store->GetManifestDigests();
    store->GetLocalPaths();
    store->ListFilesInFolder(base.c_str());
    store->ListSubfolders(base.c_str());
}

struct Written
{
    std::string fileName, serverPath, transport;
    int64_t size;
    int32_t version, flags, priority;
    std::vector<std::string> tags;
    bool operator==(const Written&) const = default;
};

Written WrittenForm(const Manifests::FileItem& file)
{
    return {file.m_FileName,
            file.m_ServerPathName,
            file.m_TransportName,
            file.m_Size,
            file.m_FileVersion,
            file.m_Flags,
            file.m_Priority < 0 ? -1 : file.m_Priority,
            file.m_Tags};
}

void CheckWrittenCopy(Streaming::ManifestInfo* store, const std::string& base)
{
    const std::string path = FuzzSupport::ScratchFolder() + "/written.manifest";
    FUZZ_CHECK(Manifests::WriteManifestFile(store, path.c_str()));
    Store again(base);
    FUZZ_CHECK(Manifests::ReadDirectFile(again.info, path.c_str()));
    size_t kept = 0;
    for (const auto& entry : store->m_Files) {
        const Manifests::FileItem& file = entry.second;
        char text[1024] = {};
        if (file.m_Size < 1 || !file.Write(text, sizeof(text)))
            continue;
        ++kept;
        Manifests::FileItem* read = again.info->FindFileItem(file.m_LocalPath.c_str());
        FUZZ_CHECK(read != nullptr);
        FUZZ_CHECK(read->m_ItemName == file.m_ItemName);
        FUZZ_CHECK(WrittenForm(*read) == WrittenForm(file));
    }
    FUZZ_CHECK(again.info->m_Files.size() == kept);
    Kestrave::File::Delete(path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool hooked = (Streaming::Transport::SetDownloadHook(&ServeIndirect), true);
    (void)hooked;
    const std::string input = FuzzSupport::Text(data, size);
    const std::string text = input.substr(0, strnlen(input.data(), input.size()));
    if (NamesLocalManifest(text))
        return 0;
    g_Indirect = text.size() < input.size() ? input.substr(text.size() + 1) : std::string();
    g_Indirect.resize(strnlen(g_Indirect.data(), g_Indirect.size()));

    static const std::string base = FuzzSupport::ScratchFolder() + "/base";
    Store store(base);
    std::string buffer = input;
    const bool read =
        store.info->ReadDirectFileFromBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()));
    const bool linked = store.info->Resolve();
    AskQueries(store.info, base);
    if (read && linked)
        CheckWrittenCopy(store.info, base);
    Manifests::ValidateMD5(text.c_str(), data, static_cast<int32_t>(size));
    return 0;
}
