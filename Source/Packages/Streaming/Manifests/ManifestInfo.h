// The process's manifest store: the items of the loaded transfer manifests, the integer path keys
// of the streamed files, their links (server paths, transport items, server schedules) and the
// server choice of remote reads.
//
// The item maps are filled while loading, before streaming threads run, and only read afterwards;
// m_Mutex guards the path-key tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kestrave/Lock.h"
#include "Kestrave/RefCounted.h"
#include "Packages/Streaming/Manifests/ManifestItems.h"
#include "Packages/URL/DownloadBuffer.h"
#include "Packages/URL/ServerList.h"
#include "Packages/URL/UrlCallback.h"
#include "Packages/Util/MD5.h"

namespace Kestrave::Storage {
class StorageTracker;
} // namespace Kestrave::Storage

namespace Kestrave::Streaming {

// The error category of the manifest store's and the manifest text's errors.
constexpr int32_t k_ManifestCategory = 20;

// The random source of the server choice: rand() % n.
class ManifestRandomNumberGenerator
{
public:
    virtual ~ManifestRandomNumberGenerator() = default;
    virtual int32_t operator()(int32_t n);
};

// One file of the listings.
struct FileRecord
{
    const char* localPath;
    const char* remotePath; // server path followed by file name
    int32_t flags;
    int64_t size;
    int32_t fileVersion;
};

class ManifestInfo : public Kestrave::Lock::RefCounted
{
public:
    ManifestInfo();
    ~ManifestInfo() override;
    ManifestInfo(const ManifestInfo&) = delete;
    ManifestInfo& operator=(const ManifestInfo&) = delete;

    // ---- Reading (the text format) ----
    // Parses manifest text into the store; the buffer is changed in place. The text ends at
    // length or at its first NUL.
    bool ReadDirectFileFromBuffer(char* buffer, uint32_t length);
    // A local file, or (beginning with the indirect-manifest prefix) a manifest fetched over HTTP.
    bool ReadManifest(const char* location);
    // Fetches an indirect manifest (up to 10 tries, 100 ms apart) and parses it as text that came
    // over HTTP.
    bool ReadIndirectFile(const char* url);
    // Stops the running and every later indirect download until Clear.
    std::shared_ptr<Kestrave::URL::HttpCallback> CancelManifestDownload();
    // The item of the tag's kind named itemName, made fresh in its map; null for an unknown tag.
    Manifests::ManifestItem* CreateItem(const char* tag, const char* itemName);

    // ---- Paths and keys ----
    // The absolute local path of an item name (relative names are joined to m_BaseFolder), with
    // '/' separators; empty when it cannot be made absolute.
    void ResolveLocalPath(const char* itemName, std::string& out) const;
    int32_t RegisterPath(const char* name, const char* localPath);
    int32_t LookupPathKey(const char* path);

    void Clear();

    // ---- Loading and links ----
    // Loads the location (a null one succeeds); on success writes the store to the fallback path
    // when one is given, on failure loads the fallback path instead.
    bool LoadManifest(const char* location, const char* baseFolder, const char* fallbackPath);
    bool LoadAndResolve(const char* location, const char* baseFolder, bool fromFallback);
    // Links files to their server paths and transport items and servers to their time slots, and
    // seals the path keys; false when a link is missing (the other links are made).
    bool Resolve();
    void AddServersToList();

    // ---- Server choice and transfers ----
    // The location of a server chosen by weight among those (all, for an empty vector) with usage
    // now; empty when none has.
    std::string ChooseServer(const std::vector<std::string>& names);
    std::string GetFileUrl(int32_t pathKey);
    int32_t GetMaxRetry(const char* uncPath, int32_t pathKey);
    void DeactivateServers(const char* uncPath, int32_t pathKey);
    std::string GetStatisticsText();

    // ---- Queries ----
    Manifests::FileItem* FindFileItem(const char* path);
    Manifests::FileItem* FindFileItemByKey(int32_t key);
    Manifests::TransportItem* GetFileTransport(int32_t key);
    Manifests::TransportItem* FindTransport(const char* name);
    std::string GetParameter(const char* name) const;
    void SetParameter(const char* name, const char* value);
    std::string GetManifestDigests();
    Manifests::FileItem* FindFileByName(const char* name);
    std::map<int32_t, Manifests::FileItem>::iterator RemoveFile(const char* path);
    std::map<int32_t, Manifests::FileItem>::iterator RemoveFileByKey(int32_t key);
    void SetFileAvailable(int32_t key, bool available);
    void ApplyValidServers(const std::vector<std::string>& servers);
    using FileCallback = bool (*)(void* user, const FileRecord& record);
    bool ForEachFile(FileCallback callback, void* user);
    std::vector<FileRecord> GetFileList();
    std::vector<std::string> GetLocalPaths() const;
    std::vector<std::string> ListFilesInFolder(const char* folder) const;
    std::vector<std::string> ListSubfolders(const char* folder) const;
    void SetParameterInt(const char* name, int32_t value);
    void SetServerPath(const char* name, const char* path);
    void SetTransport(const char* name, const Manifests::TransportItem& item);
    void AddServerItem(const char* name, const Manifests::ServerItem& item);
    void AddFileItem(const char* path, const Manifests::FileItem& item);
    void SetFileTransportName(const char* path, const char* name);
    void SetFileServerPath(const char* path, const char* value);
    static int32_t GetFileVersion(const Manifests::FileItem& item) { return item.m_FileVersion; }
    static void SetFileVersion(Manifests::FileItem& item, int32_t version)
    {
        item.m_FileVersion = version;
    }

    int32_t m_Version = 0;
    std::map<std::string, Manifests::ServerItem> m_Servers;
    std::map<std::string, Manifests::TimeslotItem> m_Timeslots;
    std::map<std::string, Manifests::ServerPathItem> m_ServerPaths;
    std::map<std::string, Manifests::ParameterItem> m_Parameters;
    std::map<std::string, Manifests::TransportItem> m_Transports;
    std::map<int32_t, Manifests::FileItem> m_Files;
    std::vector<Kestrave::Util::MD5Digest> m_ManifestDigests;
    std::string m_DigestText;
    bool m_FromFallback = false;
    Kestrave::URL::ServerList* m_ServerList;
    std::string m_BaseFolder;
    Kestrave::Lock::Mutex m_Mutex;
    std::map<uint64_t, uint64_t> m_NameKeys;
    std::map<uint64_t, int32_t> m_PathIndices;
    bool m_Sealed = false;
    std::unique_ptr<ManifestRandomNumberGenerator> m_Random;
    std::shared_ptr<Kestrave::URL::StringBuffer> m_DownloadBuffer;
    std::shared_ptr<Kestrave::URL::HttpCallback> m_DownloadCallback;
    // The storage units of the streamed files in use, their chunk pool and the storage thread.
    std::unique_ptr<Kestrave::Storage::StorageTracker> m_Tracker;

    // Test seams: the indirect download's time-out (60000 ms) and the server choice's draws.
    void SetDownloadTimeoutForTesting(uint32_t ms) { m_DownloadCallback->m_Timeout = ms; }
    void SetRandomSourceForTesting(ManifestRandomNumberGenerator* source);

private:
    // Starts the storage tracker's thread.
    bool StartTracker();
    // One fetch loop of an indirect manifest into m_DownloadBuffer.
    bool DownloadIndirect(const char* url);
    int32_t AddPathKey(uint64_t nameKey, const char* name);
    // Whether an item read from the current text is acceptable; pushes the reason when not.
    bool AcceptFileName(const char* itemName) const;

    // Above 0 while text that came over HTTP is parsed: its items keep to the base folder and
    // its servers and nested manifests are URLs.
    int32_t m_RemoteDepth = 0;
    // Manifests being read inside the current one (a manifest that names itself would recurse
    // without end).
    int32_t m_NestingDepth = 0;
    // Receives the properties of a skipped item.
    std::unique_ptr<Manifests::ManifestItem> m_Discard;

    friend struct RemoteTextScope;
};

// Marks the text parsed within its lifetime as having come over HTTP.
struct RemoteTextScope
{
    explicit RemoteTextScope(ManifestInfo* store) : m_Store(store) { ++m_Store->m_RemoteDepth; }
    ~RemoteTextScope() { --m_Store->m_RemoteDepth; }
    RemoteTextScope(const RemoteTextScope&) = delete;
    RemoteTextScope& operator=(const RemoteTextScope&) = delete;
    ManifestInfo* m_Store;
};

// The process's store, made on first use; ReleaseManifestInfo drops the process's reference.
ManifestInfo* GetManifestInfo();
void ReleaseManifestInfo();
// On the process's store.
bool LoadManifest(const char* location, const char* baseFolder, const char* fallbackPath);

namespace Manifests {

// Usage in percent of the server at a time of day on 2000-01-01 (0 when it is disabled).
int32_t UsageAt(const ServerItem& server, Kestrave::Time::Timestamp timeOfDay);
// Adds the slot's change points to the server's schedule.
void AttachTimeslot(ServerItem& server, const TimeslotItem& slot);
// The current UTC time of day, seconds dropped, on 2000-01-01.
Kestrave::Time::Timestamp CurrentTimeOfDay();

// Parses one line of the buffer in place: key before the first '=', value after the last, both
// trimmed; consumedLength is the offset of the next line. True with a key, or for a blank line.
bool GetItemTag(char* buffer, char** value, char** key, int32_t* consumedLength);
// Leading and trailing tab, LF, CR and space removed inside the same buffer (null stays null).
char* TrimWhitespace(char* text);
bool ReadDirectFile(ManifestInfo* store, const char* path);
// Checks downloaded text against the 32 hexadecimal digits after the last '-' of the URL's file
// name; a name without them passes with a warning on the error stack.
bool ValidateMD5(const char* url, const void* data, int32_t length);
// Writes the store as manifest text to "<path>.tmp" and renames it over the path.
bool WriteManifestFile(ManifestInfo* store, const char* path);

} // namespace Manifests

} // namespace Kestrave::Streaming
