// The reader of manifest text: line splitting, item creation and the global keys.
#include <cstdlib>
#include <strings.h>

#include <cstring>

#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/URL/HttpClient.h"
#include "System/Debug/Assert.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Kestrave::Streaming {
namespace {

// Parses manifest text into the store's items. ReadDirectFile loads a file and passes its buffer
// to ReadDirectFileFromBuffer, where GetItemTag cuts off one line at a time. A pair goes to the
// current item first, and if refused, its key is taken as the tag of a new item from CreateItem;
// so properties must follow their item. Keys that name further manifests start nested reads on the
// same store, limited in depth by this constant. While m_RemoteDepth is above 0, stricter rules
// hold for file names, server locations and manifest references.
constexpr int32_t k_MaxNesting = 16;

bool IsSpace(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}
bool Is(const char* a, const char* b)
{
    return strcasecmp(a, b) == 0;
}
bool StartsWithHttp(const char* text)
{
    return Kestrave::URL::IsHttpUrl(text);
}

void PushSkipped(const char* what, const char* name)
{
    char text[1200];
    Kestrave::String::Format(text, "ManifestInfo::ReadDirectFileFromBuffer - %s skipped: %s", what,
                             name);
    Kestrave::Debug::PushError(0, text, k_ManifestCategory);
}

} // namespace

namespace Manifests {

// Works in place: the result points into the given text, and trailing blanks are overwritten with
// NUL. Null passes through, which GetItemTag needs for lines without a key.
char* TrimWhitespace(char* text)
{
    if (!text)
        return nullptr;
    while (IsSpace(*text))
        ++text;
    size_t length = strlen(text);
    while (length > 0 && IsSpace(text[length - 1]))
        text[--length] = '\0';
    return text;
}

bool GetItemTag(char* buffer, char** value, char** key, int32_t* consumedLength)
{
    KESTRAVE_ASSERT(buffer != NULL);
    // At the end of the text the output arguments are left unset.
    if (*buffer == '\0')
        return false;
    *value = buffer;
    *key = nullptr;
    char* p = buffer;
    for (; *p != '\0'; ++p) {
        if (*p == '=') {
            *p = '\0';
            *key = buffer;
            *value = p + 1;
        } else if (IsLineEnd(*p)) {
            // The whole run of line ends is consumed, so "\r\n" and empty lines following it count
            // with this line. For "\tsize=5\r\n\tflags=1" the consumed length is 9, and the next
            // call starts at the tab.
            while (IsLineEnd(*p))
                *p++ = '\0';
            break;
        }
    }
    *consumedLength = static_cast<int32_t>(p - buffer);
    *value = TrimWhitespace(*value);
    *key = TrimWhitespace(*key);
    if (*key)
        return true;
    // A blank line succeeds with a null key, which the caller skips; text without '=' is an error.
    return **value == '\0';
}

bool ReadDirectFile(ManifestInfo* store, const char* path)
{
    char* buffer = nullptr;
    int32_t length = 0;
    if (!Kestrave::File::LoadFile(path, &buffer, &length, Kestrave::File::Share::read)) {
        Kestrave::Debug::PushError(0, "Manifests::ReadDirectFile - LoadFile failed",
                                   k_ManifestCategory);
        return false;
    }
    bool ok = store->ReadDirectFileFromBuffer(buffer, static_cast<uint32_t>(length));
    // The buffer is freed before the result is looked at, so both outcomes release it. A failed
    // read does not take back the items it had already stored.
    Kestrave::File::FreeFileBuffer(buffer);
    if (!ok)
        Kestrave::Debug::PushError(0, "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed",
                                   k_ManifestCategory);
    return ok;
}

bool ValidateMD5(const char* url, const void* data, int32_t length)
{
    const char* name = url ? url : "";
    // Leaves the part after the last separator, so that a '-' in a host or folder name is not
    // taken for the one before the digest.
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    const char* dash = strrchr(name, '-');
    char digits[33] = {};
    if (dash)
        Kestrave::String::Copy(digits, dash + 1, sizeof(digits));
    // Fewer than 32 characters after the last '-' count as no digest; that is reported and the
    // data is accepted. False is returned just for a digest that differs.
    if (!dash || strlen(digits) < 32) {
        char text[1200];
        Kestrave::String::Format(text, "%s - Warning, failed to find MD5 from %s", "ValidateMD5",
                                 url ? url : "");
        Kestrave::Debug::PushError(0, text, k_ManifestCategory);
        return true;
    }
    uint8_t expected[Kestrave::Util::MD5::SIZE];
    Kestrave::Util::MD5FromString(expected, digits);
    Kestrave::Util::MD5Digest actual = Kestrave::Util::MD5::Digest(data, length);
    return memcmp(expected, actual.bytes, sizeof(expected)) == 0;
}

} // namespace Manifests

bool ManifestInfo::AcceptFileName(const char* itemName) const
{
    if (m_RemoteDepth == 0)
        return true;
    bool absolute = itemName[0] == '/' || itemName[0] == '\\';
    // Normalised: no component may climb above the base folder.
    int32_t depth = 0;
    bool escapes = false;
    const char* p = itemName;
    // Counts how deep the path stands after each component. "a/../b" goes 1, 0, 1 and is accepted;
    // "a/../../b" reaches -1 and is refused. Empty and "." components do not count, or "./../b"
    // would seem to stay inside.
    while (*p && !escapes) {
        const char* end = p;
        while (*end && *end != '/' && *end != '\\')
            ++end;
        size_t length = static_cast<size_t>(end - p);
        if (length == 2 && p[0] == '.' && p[1] == '.')
            escapes = --depth < 0;
        else if (length > 0 && !(length == 1 && p[0] == '.'))
            ++depth;
        p = *end ? end + 1 : end;
    }
    if (!absolute && !escapes && itemName[0] != '\0')
        return true;
    PushSkipped("file outside the base folder", itemName);
    return false;
}

Manifests::ManifestItem* ManifestInfo::CreateItem(const char* tag, const char* itemName)
{
    using namespace Manifests;
    if (Is(tag, "file")) {
        if (!AcceptFileName(itemName)) {
            // The skipped file still gets an item, outside m_Files, so that its property lines are
            // absorbed there instead of being taken for new tags. Assigning m_Discard frees the
            // item kept before it.
            m_Discard = std::make_unique<FileItem>(itemName);
            return m_Discard.get();
        }
        std::string localPath;
        ResolveLocalPath(itemName, localPath);
        int32_t key = localPath.empty() ? -1 : RegisterPath(itemName, localPath.c_str());
        if (key < 0) {
            PushSkipped(localPath.empty() ? "file whose local path is too long or not valid"
                                          : "file without a path key",
                        itemName);
            m_Discard = std::make_unique<FileItem>(itemName);
            return m_Discard.get();
        }
        // A file already stored under this key is replaced as a whole, so no property of the
        // earlier definition remains.
        FileItem& item = m_Files[key] = FileItem(itemName);
        item.m_LocalPath = localPath;
        item.m_Flags = 0;
        item.m_Available = true;
        return &item;
    }
    if (Is(tag, "server"))
        return &(m_Servers[itemName] = ServerItem(itemName));
    if (Is(tag, "serverpath"))
        return &(m_ServerPaths[itemName] = ServerPathItem(itemName));
    if (Is(tag, "timeslot"))
        return &(m_Timeslots[itemName] = TimeslotItem(itemName));
    if (Is(tag, "transport"))
        return &(m_Transports[itemName] = TransportItem(itemName));
    if (Is(tag, "parameter"))
        return &(m_Parameters[itemName] = ParameterItem(itemName));
    return nullptr;
}

bool ManifestInfo::ReadDirectFileFromBuffer(char* buffer, uint32_t length)
{
    KESTRAVE_ASSERT(buffer != NULL);
    // The digest covers the full given length, while parsing stops at the first NUL. It is added
    // even if the read then fails.
    m_ManifestDigests.push_back(Kestrave::Util::MD5::Digest(buffer, static_cast<int32_t>(length)));
    m_DigestText.clear();
    // The text ends at the buffer's end even without a NUL there: parse a terminated copy.
    std::string text(buffer, strnlen(buffer, length));
    char* position = text.data();
    char* end = position + text.size();
    Manifests::ManifestItem* current = nullptr;
    Manifests::ServerItem* server = nullptr; // current, when it is a server read over HTTP
    // A server read over HTTP is kept only with a location that is an URL.
    auto endServer = [&]() {
        if (server && !StartsWithHttp(server->m_Location.c_str())) {
            PushSkipped("server whose location is no URL", server->m_ItemName.c_str());
            m_Servers.erase(server->m_ItemName);
        }
        server = nullptr;
    };
    bool currentIsServer = false; // current is an entry of m_Servers
    // A nested read skips items of its own, which frees the item kept for skipped properties or
    // erases a server (perhaps the current one, perhaps making a new entry of its name): the
    // current item must outlive it or end.
    auto readNested = [&](auto read) {
        // The outermost read runs at depth 0, so 16 levels can be nested below it and a further
        // one is refused, which also ends manifests that name each other in a circle.
        if (m_NestingDepth >= k_MaxNesting) {
            Kestrave::Debug::PushError(
                0, "ManifestInfo::ReadDirectFileFromBuffer - manifests nested too deep",
                k_ManifestCategory);
            return false;
        }
        // current may point to the item in m_Discard; holding it here keeps it alive while the
        // nested read fills m_Discard with its own.
        std::unique_ptr<Manifests::ManifestItem> discard = std::move(m_Discard);
        // Name and serial are copied beforehand because current may be gone once the nested read
        // returns.
        const std::string serverName = currentIsServer ? current->m_ItemName : std::string();
        const uint64_t serverSerial =
            currentIsServer ? static_cast<Manifests::ServerItem*>(current)->m_Serial : 0;
        ++m_NestingDepth;
        const bool ok = read();
        --m_NestingDepth;
        m_Discard = std::move(discard);
        if (currentIsServer) {
            // Address and serial must both match. If the nested text defines the same server
            // again, the entry can keep its address but has a new serial, and later properties
            // must not go to it. With current null, the next line is tried as a tag.
            auto kept = m_Servers.find(serverName);
            if (kept == m_Servers.end() || &kept->second != current ||
                kept->second.m_Serial != serverSerial) {
                current = server = nullptr;
                currentIsServer = false;
            }
        }
        return ok;
    };
    while (position < end && *position != '\0') {
        char* key = nullptr;
        char* value = nullptr;
        int32_t consumed = 0;
        if (!Manifests::GetItemTag(position, &value, &key, &consumed)) {
            endServer();
            Kestrave::Debug::PushError(0,
                                       "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed",
                                       k_ManifestCategory);
            return false;
        }
        position += consumed;
        // Blank lines have been consumed but carry nothing.
        if (!key)
            continue;
        // The global keys are tested before the current item is asked, and they leave it open:
        // properties after a nested manifest still reach it if it survived.
        if (Is(key, "version")) {
            m_Version = atoi(value);
            // Version 1 ends the read as failed; other values are just stored.
            if (m_Version == 1) {
                endServer();
                return false;
            }
        } else if (Is(key, "manifest")) {
            // A reference that is no URL is skipped and the read goes on, whereas a nested read
            // that fails ends this one too.
            if (m_RemoteDepth > 0 && !StartsWithHttp(value)) {
                PushSkipped("manifest that is no URL", value);
            } else if (!readNested([&] { return ReadManifest(value); })) {
                Kestrave::Debug::PushError(
                    0, "ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed",
                    k_ManifestCategory);
                endServer();
                return false;
            }
        } else if (Is(key, "manifest_partial")) {
            // A server read over HTTP whose location is no URL, not yet skipped, stays out.
            if (m_ServerList->IsEmpty())
                for (auto& entry : m_Servers)
                    if (m_RemoteDepth == 0 || StartsWithHttp(entry.second.m_Location.c_str()))
                        m_ServerList->AddServer(entry.second.m_Location.c_str());
            if (!readNested([&] { return ReadIndirectFile(value); })) {
                Kestrave::Debug::PushError(
                    0, "ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed",
                    k_ManifestCategory);
                endServer();
                return false;
            }
        } else if (current && current->SetValue(key, value)) {
        } else {
            // Must come before CreateItem: a second server of the same name reuses the entry, and
            // checking afterwards would find its location still empty and erase the new item.
            endServer();
            current = CreateItem(key, value);
            currentIsServer = current && Is(key, "server");
            // An unknown tag is reported without ending the read. Its property lines then find no
            // current item and are tried as tags too, until a known one appears.
            if (!current)
                Kestrave::Debug::PushError(
                    0, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed",
                    k_ManifestCategory);
            else if (m_RemoteDepth > 0 && Is(key, "server"))
                server = static_cast<Manifests::ServerItem*>(current);
        }
    }
    // The last server has no following tag to close it.
    endServer();
    return true;
}

} // namespace Kestrave::Streaming
