// The writer of manifest text: the store's version, transports, servers, server paths and files,
// written to a temporary file that replaces the target only when every write succeeded.
#include <cstring>
#include <string>

#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Kestrave::Streaming::Manifests {
namespace {

bool WriteText(Kestrave::File::StreamRecord* stream, const char* text)
{
    int32_t count = static_cast<int32_t>(strlen(text));
    int32_t expected = count;
    return Kestrave::File::Write(stream, text, &count) && count == expected;
}

// An item whose text does not fit its buffer is left out with its name on the error stack:
// written cut, it would lose its line end and run into the next item.
template <typename Map> bool WriteItems(Kestrave::File::StreamRecord* stream, const Map& items)
{
    for (const auto& entry : items) {
        char line[1024] = {};
        if (!entry.second.Write(line, sizeof(line))) {
            char text[1200];
            Kestrave::String::Format(
                text, "Manifests::WriteManifestFile - item longer than %d characters skipped: %s",
                static_cast<int>(sizeof(line) - 1), entry.second.m_ItemName.c_str());
            Kestrave::Debug::PushError(0, text, k_ManifestCategory);
            continue;
        }
        if (line[0] != '\0' && !WriteText(stream, line))
            return false;
    }
    return true;
}

} // namespace

bool WriteManifestFile(ManifestInfo* store, const char* path)
{
    std::string temporary = std::string(path) + ".tmp";
    Kestrave::File::StreamRecord* stream = nullptr;
    if (!Kestrave::File::Open(temporary.c_str(),
                              Kestrave::File::Perm::read | Kestrave::File::Perm::write |
                                  Kestrave::File::Mode::createAlways,
                              &stream))
        return false;
    char version[64];
    Kestrave::String::Format(version, "version=%d\r\n", store->m_Version);
    bool ok = WriteText(stream, version) && WriteItems(stream, store->m_Transports) &&
              WriteItems(stream, store->m_Servers) && WriteItems(stream, store->m_ServerPaths) &&
              WriteItems(stream, store->m_Files);
    ok = Kestrave::File::Close(stream) && ok;
    if (ok)
        ok = Kestrave::File::Move(temporary.c_str(), path);
    if (!ok)
        Kestrave::File::Delete(temporary.c_str());
    return ok;
}

} // namespace Kestrave::Streaming::Manifests
