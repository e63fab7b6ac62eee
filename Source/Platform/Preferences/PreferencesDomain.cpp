// The kept copies of preference domains: where a domain's file lives, when it is read again, and
// the lookups in the kept dictionary (with an index from key to entry, so that a lookup does not
// walk a large dictionary).
#include "Platform/Preferences/Preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Platform/Folders/Folders.h"
#include "Platform/Posix/FixedText.h"
#include "Platform/Posix/WholeIO.h"
#include "Platform/Reasons/Reasons.h"

namespace Platform::Preferences {
namespace {

namespace PL = Platform::PropertyList;

// What identifies one state of a file; a difference in any field means the file was replaced or
// written since it was read.
struct FileSignature
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};
    struct timespec changed = {};

    bool operator==(const FileSignature& other) const
    {
        if (exists != other.exists)
            return false;
        if (!exists)
            return true;
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FileSignature SignatureOf(const struct stat& st)
{
    FileSignature s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    s.changed = st.st_ctim;
    return s;
}

struct Domain
{
    bool synchronised = false;
    std::string path;
    FileSignature signature;
    PL::Value root; // a dictionary, or None when the file gave none
    std::unordered_map<std::string, size_t> index;
    uint64_t reads = 0;
    // Why the file gave no dictionary, kept for every Synchronize until the file changes.
    std::string failure;
    int failureError = 0;

    void Clear()
    {
        root = PL::Value();
        index.clear();
        failure.clear();
        failureError = 0;
    }

    void Failed(const char* what, int error)
    {
        failure = what;
        failureError = error;
    }

    const PL::Value* Find(const char* key) const
    {
        if (!key)
            return nullptr;
        auto it = index.find(key);
        return it == index.end() ? nullptr : &root.Entries()[it->second].value;
    }
};

std::mutex g_lock;
std::map<std::string, Domain> g_domains;

// An environment variable that names an absolute path, else null: the base-directory rules ignore
// relative values.
const char* AbsoluteEnvironment(const char* name)
{
    const char* value = getenv(name);
    return value && value[0] == '/' ? value : nullptr;
}

// Reads the file again when it changed; the domain's copy and signature follow the file.
void Refresh(Domain* domain, const std::string& path)
{
    if (path != domain->path) {
        domain->path = path;
        domain->synchronised = false;
    }
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        const int error = path.empty() ? 0 : errno;
        domain->signature = FileSignature();
        domain->synchronised = true;
        domain->Clear();
        domain->Failed(path.empty() ? "no preference file" : "cannot read", error);
        return;
    }
    if (domain->synchronised && domain->signature == SignatureOf(st))
        return;

    domain->Clear();
    domain->synchronised = true;
    // The signature comes from the descriptor that is read, so a change after this point is seen
    // by the next call.
    std::string bytes;
    struct stat opened = {};
    const Posix::SmallFile read =
        Posix::ReadSmallFile(path.c_str(), PL::MAX_FILE_SIZE, &bytes, nullptr, &opened);
    domain->signature = opened.st_mode != 0 ? SignatureOf(opened) : FileSignature();
    if (opened.st_mode != 0)
        ++domain->reads;
    PL::Value root;
    bool ok = false;
    if (read == Posix::SmallFile::Missing)
        domain->Failed("cannot open", ENOENT);
    else if (read == Posix::SmallFile::Refused || bytes.empty())
        domain->Failed("not a preference file (empty, too large or not a file):", 0);
    else if (!PL::Parse(bytes.data(), bytes.size(), &root))
        domain->Failed("cannot parse", 0);
    else if (!root.Is(PL::Type::Dictionary))
        domain->Failed("no dictionary at the root of", 0);
    else
        ok = true;
    if (!ok)
        return;
    domain->root = std::move(root);
    const std::vector<PL::Entry>& entries = domain->root.Entries();
    domain->index.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        domain->index.emplace(entries[i].key, i);
}

} // namespace

bool GetDomainPath(const char* domain, char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    if (!domain || !*domain || strchr(domain, '/'))
        return Reasons::Fail("not a preference domain:", domain, 0);
    std::string path;
    if (const char* config = AbsoluteEnvironment("XDG_CONFIG_HOME")) {
        path = config;
    } else {
        char home[1024];
        if (!Platform::Folders::GetHomeFolder(home, sizeof home))
            return false;
        path = std::string(home) + "/.config";
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path != "/")
        path += '/';
    path += domain;
    path += ".plist";
    return Posix::CopyText(out, size, path) ||
           Reasons::Fail("cannot store", path.c_str(), ENAMETOOLONG);
}

bool Synchronize(const char* domain)
{
    if (!domain)
        return false;
    char path[1024];
    if (!GetDomainPath(domain, path, sizeof path))
        path[0] = '\0';
    std::lock_guard<std::mutex> hold(g_lock);
    Domain& kept = g_domains[domain];
    Refresh(&kept, path);
    if (kept.root.Is(PL::Type::Dictionary))
        return true;
    return Reasons::Fail(kept.failure.c_str(), kept.path.empty() ? domain : kept.path.c_str(),
                         kept.failureError);
}

uint64_t ReadCount(const char* domain)
{
    if (!domain)
        return 0;
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_domains.find(domain);
    return it == g_domains.end() ? 0 : it->second.reads;
}

bool CopyValue(const char* domain, const char* key, PL::Value* out)
{
    if (!domain || !out)
        return false;
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_domains.find(domain);
    if (it == g_domains.end())
        return false;
    const PL::Value* value = it->second.Find(key);
    if (!value)
        return false;
    *out = *value;
    return true;
}

bool GetInteger(const char* domain, const char* key, int64_t* out)
{
    if (!domain || !out)
        return false;
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_domains.find(domain);
    if (it == g_domains.end())
        return false;
    const PL::Value* value = it->second.Find(key);
    if (!value)
        return false;
    if (value->Is(PL::Type::Integer)) {
        *out = value->GetInteger();
        return true;
    }
    if (!value->Is(PL::Type::Real) || std::isnan(value->GetReal()))
        return false;
    // Truncation toward zero; a real outside the 64-bit range gives the nearest end of it.
    const double real = std::trunc(value->GetReal());
    if (real >= 9223372036854775808.0)
        *out = INT64_MAX;
    else if (real < -9223372036854775808.0)
        *out = INT64_MIN;
    else
        *out = static_cast<int64_t>(real);
    return true;
}

std::vector<KeyInfo> CopyKeyList(const char* domain)
{
    std::vector<KeyInfo> keys;
    if (!domain)
        return keys;
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_domains.find(domain);
    if (it == g_domains.end())
        return keys;
    const std::vector<PL::Entry>& entries = it->second.root.Entries();
    keys.reserve(entries.size());
    for (const PL::Entry& entry : entries)
        keys.push_back(KeyInfo{entry.key, KindOf(entry.value)});
    return keys;
}

} // namespace Platform::Preferences
