// The version numbers of a bundle or executable from its information list.
#include "Platform/Bundle/BundleInfo.h"
#include "Shared/Version/ScanNumbers.h"
#include "System/Process/Process.h"
#include "System/String/Path.h"
#include "System/String/String.h"
#include "Version/PlatformVersion.h"
#include "Version/VersionInfo.h"

namespace Vellicor {
namespace {

constexpr int32_t kPathSize = 1024;

// The value of the key, or null when the dictionary has none.
const std::string* Lookup(const Platform::Bundle::InfoDictionary& info, const char* key)
{
    auto found = info.find(key);
    return found == info.end() ? nullptr : &found->second;
}

bool ReadBundleVersion(const char* path, int32_t* version)
{
    for (int i = 0; i < 4; ++i)
        version[i] = 0;
    Platform::Bundle::InfoDictionary info;
    return ReadVersionInfo(path, &info) && VersionFromInfo(info, version);
}

bool ReadQuad(const std::string& path, Quad* out)
{
    if (out == nullptr || path.empty())
        return false;
    int32_t version[4];
    if (!GetBundleVersion(path.c_str(), version))
        return false;
    *out = Quad(version);
    return true;
}

} // namespace

bool ReadVersionInfo(const char* path, Platform::Bundle::InfoDictionary* info)
{
    // The information list is looked up under the path with '/' separators. A path that does not
    // fit the buffer is refused: cut short, it would name another file.
    if (path == nullptr || *path == '\0' || Kestrave::String::Length(path) >= kPathSize)
        return false;
    char forward[kPathSize];
    Kestrave::Path::ToForwardSlashes(path, forward, kPathSize);
    return Platform::Bundle::CopyInfoDictionary(forward, info);
}

bool VersionFromInfo(const Platform::Bundle::InfoDictionary& info, int32_t* version)
{
    int32_t numbers[4] = {0, 0, 0, 0};
    if (const std::string* text = Lookup(info, "KestraveFileVersion")) {
        if (System_Version::ScanDottedNumbers(text->c_str(), numbers, 4) == 4) {
            for (int i = 0; i < 4; ++i)
                version[i] = numbers[i];
            return true;
        }
    }
    const std::string* text = Lookup(info, "CFBundleVersion");
    if (text == nullptr)
        return false;
    int32_t read[4] = {0, 0, 0, 0};
    if (System_Version::ScanDottedNumbers(text->c_str(), read, 4) < 1)
        return false;
    for (int i = 0; i < 4; ++i)
        version[i] = read[i];
    return true;
}

bool GetBundleVersion(const char* path, int32_t* version)
{
    if (version == nullptr)
        return false;
    void* pool = nullptr;
    Kestrave::Process::AutoreleasePoolCreate(&pool);
    const bool found = ReadBundleVersion(path, version);
    Kestrave::Process::AutoreleasePoolRelease(&pool);
    return found;
}

bool GetFileVersion(const std::string& path, Quad* out)
{
    return ReadQuad(path, out);
}

bool GetProductVersion(const std::string& path, Quad* out)
{
    return ReadQuad(path, out);
}

} // namespace Vellicor
