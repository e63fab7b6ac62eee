// Lock files: the exclusive open, the staleness test, the touch and the release.
#include "Packages/Streaming/PartialFiles/LockFile.h"

#include <sys/stat.h>

#include <utility>

#include "Packages/Streaming/PartialFiles/LocalFile.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Kestrave::Storage {
namespace {

constexpr uint32_t kLockMode = File::Perm::read | File::Perm::write | File::Mode::createAlways;
// A releasing owner unlinks the file between our open and our lock at most once per release;
// a few rounds are plenty.
constexpr int kLockRounds = 8;

// True when the open descriptor is the file that the path names now.
bool StillNamesFile(const File::StreamRecord* stream, const char* path)
{
    struct stat open;
    struct stat named;
    return fstat(stream->filefd, &open) == 0 && stat(path, &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

File::StreamRecord* OpenLocked(const char* lockPath)
{
    for (int round = 0; round < kLockRounds; ++round) {
        File::StreamRecord* stream = nullptr;
        bool previous = SetLockOnOpen(true);
        bool opened = LocalFile::Open(nullptr, lockPath, kLockMode, nullptr, &stream);
        SetLockOnOpen(previous);
        if (!opened)
            return nullptr;
        if (StillNamesFile(stream, lockPath))
            return stream;
        File::Close(stream);
    }
    return nullptr;
}

} // namespace

bool SetLockOnOpen(bool lock)
{
    return File::s_lockOnOpen.exchange(lock, std::memory_order_acq_rel);
}

File::StreamRecord* CreateLockFile(const char* lockPath)
{
    File::StreamRecord* stream = lockPath ? OpenLocked(lockPath) : nullptr;
    if (stream)
        return stream;
    char text[1200];
    String::Format(text, sizeof text, "%s - Fail to create lock: %s", "CreateLockFile",
                   lockPath ? lockPath : "");
    Debug::PushError(kLockErrorCode, text, kLockErrorCategory);
    Debug::SetLastError(kLockErrorCode);
    return nullptr;
}

LockFile::LockFile(const std::string& lockPath) : m_path(lockPath)
{
    m_stream = CreateLockFile(m_path.c_str());
}

LockFile::~LockFile()
{
    Release();
}

LockFile::LockFile(LockFile&& other) noexcept
    : m_stream(std::exchange(other.m_stream, nullptr)), m_path(std::move(other.m_path))
{}

LockFile& LockFile::operator=(LockFile&& other) noexcept
{
    if (this != &other) {
        Release();
        m_stream = std::exchange(other.m_stream, nullptr);
        m_path = std::move(other.m_path);
    }
    return *this;
}

bool LockFile::TryAcquire()
{
    if (!m_stream && !m_path.empty())
        m_stream = CreateLockFile(m_path.c_str());
    return m_stream != nullptr;
}

bool LockFile::IsStale(uint32_t ageLimit) const
{
    if (m_stream)
        return false;
    File::FileInfo info{};
    if (!LocalFile::GetPathInfo(nullptr, m_path.c_str(), &info))
        return true;
    constexpr int64_t kNsPerSecond = 1000000000;
    uint32_t now = uint32_t(Time::Now() / kNsPerSecond);
    uint32_t touched = uint32_t(info.modificationTime / kNsPerSecond);
    return uint32_t(now - touched) > ageLimit;
}

void LockFile::Touch()
{
    if (m_stream)
        File::SetModificationTime(m_stream, Time::Now());
}

void LockFile::Release()
{
    if (!m_stream)
        return;
    // Unlinked while still locked: a process that opened the old file meanwhile gets its lock
    // only after the name is gone, and its check of the name sends it to a fresh file.
    LocalFile::Delete(nullptr, m_path.c_str());
    File::Close(m_stream);
    m_stream = nullptr;
}

} // namespace Kestrave::Storage
