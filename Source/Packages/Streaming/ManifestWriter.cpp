// The writer of manifest text: the store's version, transports, servers, server paths and files,
// written to a temporary file that replaces the target only when every write succeeded.
#include <cstring>
#include <string>

#include "Packages/Streaming/ManifestInfo.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Kestrave::Streaming::Manifests {
namespace {

// Succeeds only on a complete write: the length goes in through count, which Write takes by
// pointer, and the returned count must still equal the requested one, so a short write fails too.
// The terminating NUL is not part of the length; "version=7\r\n" goes out as 11 bytes.
bool WriteText(Kestrave::File::StreamRecord* stream, const char* text)
{
    int32_t count = static_cast<int32_t>(strlen(text));
    int32_t expected = count;
    return Kestrave::File::Write(stream, text, &count) && count == expected;
}

template <typename Map> bool WriteItems(Kestrave::File::StreamRecord* stream, const Map& items)
{
    for (const auto& entry : items) {
        // Zeroed afresh for each item, so an item whose Write puts nothing here is skipped instead
        // of repeating the previous item's line.
        char line[1024] = {};
        entry.second.Write(line, sizeof(line));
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
    // Close stands before the && so that the stream is closed even after a failed write; a failed
    // close also keeps the temporary file from replacing the target.
    ok = Kestrave::File::Close(stream) && ok;
    if (ok)
        ok = Kestrave::File::Move(temporary.c_str(), path);
    // Reached by a failed write, close or move alike.
    if (!ok)
        Kestrave::File::Delete(temporary.c_str());
    return ok;
}

} // namespace Kestrave::Streaming::Manifests
