// Product codes: the table of known executables and bundles, then the information string.
#include "Version/ProductCode.h"

#include <cctype>

#include "Platform/Bundle/BundleInfo.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "Version/PlatformVersion.h"
#include "Version/VersionInfo.h"

namespace Vellicor {

// Finds a product code in two steps: the table by file name and version, then the information
// string if no row matches. GetProductCode looks the information list up separately for the
// version and for the string, whereas ReadVersionFacts looks it up once and answers everything
// from that copy. Both pass the version to FindInTable as a callable, so GetProductCode pays for
// that lookup only when the file name is in the table.
constexpr int32_t W = k_productCodeWildcard;

// A row without W needs all four numbers: 0.0.1.8874 gives "VHRT", but 0.0.1.9000 matches no row
// and falls through to the information string.
constinit const ProductCodeRow k_productCodeTable[k_productCodeRows] = {
    {"Vhr.exe", Quad(0, 0, 1, 8874), "VHRT"}, {"Varnhold Realms.app", Quad(0, 0, 1, 8874), "VHRT"},
    {"Vhr.exe", Quad(0, 0, 2, 9056), "VHRT"}, {"Varnhold Realms.app", Quad(0, 0, 2, 9056), "VHRT"},
    {"Vhr.exe", Quad(0, 0, 3, W), "VHRT"},    {"Varnhold Realms.app", Quad(0, 0, 3, W), "VHRT"},
    {"Vhr.exe", Quad(0, 0, 8, W), "VHRT"},    {"Varnhold Realms.app", Quad(0, 0, 8, W), "VHRT"},
    {"Vhr.exe", Quad(0, 1, 0, W), "VHRT"},    {"Varnhold Realms.app", Quad(0, 1, 0, W), "VHRT"},
    {"Vhr.exe", Quad(3, 0, W, W), "VHR"},     {"Varnhold Realms.app", Quad(3, 0, W, W), "VHR"},
};

namespace {

// The first row of the table whose file name and version match; the version is asked once, at
// the first row of the name, whether or not the file has one.
template <typename VersionOf>
bool FindInTable(const std::string& path, std::string* code, VersionOf versionOf)
{
    code->clear();
    // The file name follows the last '/'; without one, or with the '/' last, it is the whole path.
    const size_t slash = path.rfind('/');
    const std::string fileName =
        slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
    if (fileName.empty())
        return false;

    Quad version;
    bool versionRead = false;
    for (const ProductCodeRow& row : k_productCodeTable) {
        if (!Kestrave::String::EqualNoCase(row.fileName, fileName.c_str()))
            continue;
        if (!versionRead) {
            version = versionOf();
            versionRead = true;
        }
        Quad pattern = row.version;
        for (int32_t i = 0; i < 4; ++i)
            if (pattern[i] == k_productCodeWildcard)
                pattern[i] = version[i];
        if (pattern == version) {
            *code = row.code;
            return true;
        }
    }
    return false;
}

// The text in parentheses of the list's "CFBundleGetInfoString", when it holds no digit.
bool InfoStringCode(const Platform::Bundle::InfoDictionary& info, std::string* code)
{
    code->clear();
    auto found = info.find("CFBundleGetInfoString");
    if (found == info.end())
        return false;

    const char* text = found->second.c_str();
    const char* open = Kestrave::String::Find(text, "(", found->second.size());
    if (open == nullptr)
        return false;
    // The search starts at the opening parenthesis, so an earlier ")" is ignored. "a) Tool (ABC)"
    // gives "ABC", while "(AB2)" is refused for its digit and "()" for being empty.
    const char* close = Kestrave::String::Find(open, ")", Kestrave::String::Length(open));
    if (close == nullptr)
        return false;
    const std::string candidate(open + 1, close);
    for (char c : candidate)
        if (c >= '0' && c <= '9')
            return false;
    *code = candidate;
    return !candidate.empty();
}

bool ReadInfoStringCode(const std::string& path, std::string* code)
{
    code->clear();
    Platform::Bundle::InfoDictionary info;
    return ReadVersionInfo(path.c_str(), &info) && InfoStringCode(info, code);
}

bool FindInInfoString(const std::string& path, std::string* code)
{
    void* pool = nullptr;
    Kestrave::Process::AutoreleasePoolCreate(&pool);
    // The result is held in a variable so that the pool is released whether or not a code was
    // found.
    const bool found = ReadInfoStringCode(path, code);
    Kestrave::Process::AutoreleasePoolRelease(&pool);
    return found;
}

} // namespace

bool GetProductCode(const std::string& path, std::string* code)
{
    if (code == nullptr || Kestrave::File::GetFileType(path.c_str()) == Kestrave::File::kTypeNone)
        return false;
    // The result of GetFileVersion is dropped on purpose of the table search: without a version
    // the Quad keeps its default value, and the rows are compared with that.
    const auto versionOf = [&path] {
        Quad version;
        GetFileVersion(path, &version);
        return version;
    };
    if (FindInTable(path, code, versionOf))
        return true;
    return FindInInfoString(path, code);
}

VersionFacts ReadVersionFacts(const std::string& path, bool knownToExist)
{
    VersionFacts facts;
    void* pool = nullptr;
    Kestrave::Process::AutoreleasePoolCreate(&pool);
    Platform::Bundle::InfoDictionary info;
    // This flag guards both later uses of the list, since a failed lookup must not be searched for
    // a version or a string.
    const bool listed = !path.empty() && ReadVersionInfo(path.c_str(), &info);
    int32_t numbers[4] = {0, 0, 0, 0};
    if (listed && VersionFromInfo(info, numbers)) {
        facts.hasVersion = true;
        facts.version = Quad(numbers);
    }
    if (knownToExist || Kestrave::File::GetFileType(path.c_str()) != Kestrave::File::kTypeNone) {
        // The version must be settled before this point, because the table search reads it from
        // facts. A file without one is matched as a default Quad, as in GetProductCode.
        const auto versionOf = [&facts] { return facts.hasVersion ? facts.version : Quad(); };
        // The table wins: the string is tried only after it fails, and that step clears the code
        // first.
        facts.hasCode = FindInTable(path, &facts.code, versionOf) ||
                        (listed && InfoStringCode(info, &facts.code));
    }
    if (!facts.hasCode)
        facts.code.clear();
    Kestrave::Process::AutoreleasePoolRelease(&pool);
    return facts;
}

} // namespace Vellicor
