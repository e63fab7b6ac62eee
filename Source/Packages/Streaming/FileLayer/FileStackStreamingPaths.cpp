// The streaming layer's path handlers: the type and information of manifest paths and streamed
// streams, listings that merge the manifest's names with the local ones, and deletes that keep
// streamed files.
#include <cstring>
#include <map>
#include <string>

#include "Packages/Streaming/FileLayer/FileStackStreaming.h"
#include "Packages/Streaming/FileLayer/FileStackStreamingSlots.h"
#include "Packages/Streaming/StreamingInternal.h"
#include "System/String/String.h"

namespace Kestrave::Streaming::FileStack_Streaming {

using File::StackedFileRef;
using File::StackRequest;

namespace {

constexpr size_t kMaxEntryName = 1023;

int32_t TypeOfSize(int64_t size)
{
    return size <= 0 ? File::kTypeDirectory : File::kTypeFile;
}

// The manifest entry of a path while streaming is initialised; a layer kept for the streams a
// shutdown found open knows no paths.
const Manifests::FileItem* EntryOf(const char* path)
{
    return g_StreamingInitialized ? FindStreamedFile(path, nullptr) : nullptr;
}

// The names a listing found, with whether each is a directory.
using NameMap = std::map<std::string, bool>;

bool Collect(File::DirEntry* entry)
{
    (*static_cast<NameMap*>(entry->param))[entry->name ? entry->name : ""] = entry->isDirectory;
    return true;
}

} // namespace

bool LayerGetFileType(StackedFileRef* self, StackRequest* request)
{
    File::FileInfo* info = request->info ? request->info : &request->infoData;
    if (!request->path) {
        info->type = File::kTypeNone;
        return true;
    }
    const Manifests::FileItem* entry = EntryOf(request->path);
    if (!entry)
        return PassDown(self, request);
    info->type = TypeOfSize(entry->m_Size);
    return true;
}

bool LayerGetFileInfo(StackedFileRef* self, StackRequest* request)
{
    if (request->path) {
        const Manifests::FileItem* entry = EntryOf(request->path);
        if (!entry)
            return PassDown(self, request);
        File::FileInfo* info = request->info ? request->info : &request->infoData;
        *info = {};
        info->name = request->path;
        info->size = entry->m_Size;
        info->type = TypeOfSize(entry->m_Size);
        info->attributes = File::kAttributeNormal;
        info->regular = info->type == File::kTypeFile;
        // Only the times come from below: there the partial file's physical size (or "does not
        // exist") would overwrite what the manifest says.
        StackRequest below = *request;
        below.info = &below.infoData;
        below.infoData = {};
        if (PassDown(self, &below)) {
            info->time = below.infoData.time;
            info->modificationTime = below.infoData.modificationTime;
        }
        return true;
    }
    File::StreamRecord* stream = request->stream;
    if (!stream)
        return true;
    StreamingFileRecord* record = StreamingRecord(stream);
    if (!record)
        return PassDown(self, request);
    if (g_StreamingInitialized) {
        if (const Manifests::FileItem* entry = FindStreamedFile(record->pathKey))
            stream->info.size = entry->m_Size;
    }
    request->info = &stream->info;
    return true;
}

bool LayerProcessDirFast(StackedFileRef* self, StackRequest* request)
{
    NameMap names;
    StackRequest below = *request;
    below.callback = &Collect;
    below.callbackParam = &names;
    const bool listed = PassDown(self, &below);

    if (g_StreamingInitialized && request->path) {
        ManifestInfo* store = GetManifestInfo();
        for (const std::string& name : store->ListFilesInFolder(request->path))
            names.emplace(name, false);
        for (std::string folder : store->ListSubfolders(request->path)) {
            if (!folder.empty())
                folder.pop_back(); // the trailing separator
            names.emplace(folder, true);
        }
    }

    // A folder that is neither local nor in the manifest fails as it does below.
    if (!listed && names.empty())
        return false;
    for (const auto& entry : names) {
        const std::string name = entry.first.substr(0, kMaxEntryName);
        File::DirEntry out{};
        out.directory = request->path;
        out.name = name.c_str();
        out.param = request->callbackParam;
        out.isDirectory = entry.second;
        out.type = entry.second ? File::EntryType::directory : File::EntryType::file;
        if (!request->callback(&out))
            return false;
    }
    return true;
}

bool LayerDelete(StackedFileRef* self, StackRequest* request)
{
    if (g_StreamingInitialized && FindStreamedFile(request->path, nullptr))
        return true;
    return PassDown(self, request);
}

} // namespace Kestrave::Streaming::FileStack_Streaming
