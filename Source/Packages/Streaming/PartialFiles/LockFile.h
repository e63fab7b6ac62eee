// The lock file of a partial file: the path with ".lock" appended, an empty file held open by the
// one process allowed to write the partial file. Holding it open for writing without share-read
// while the lock-on-open switch is set takes an exclusive, non-blocking advisory lock; its
// modification time is moved to now after every write of locality data, so that another process
// can tell an abandoned lock from a live one.
#pragma once

#include <cstdint>
#include <string>

#include "System/File/FileTypes.h"

namespace Kestrave::Storage {

// Lock-file failures.
constexpr int32_t kLockErrorCategory = 2;
constexpr int32_t kLockErrorCode = 3;
// Age in seconds after which a lock nobody touched counts as abandoned.
constexpr uint32_t kStaleLockSeconds = 50;

// Sets the process-wide lock-on-open switch of the POSIX file layer; answers the previous value.
bool SetLockOnOpen(bool lock);

// Opens (creating or truncating) the lock file with the exclusive lock. The answered stream and
// the path name one file: a lock file that its releasing owner unlinked in between is opened
// again. Null, with code 3 (category 2) pushed and left as the last error, when it is held
// elsewhere or cannot be made.
File::StreamRecord* CreateLockFile(const char* lockPath);

class LockFile
{
public:
    LockFile() = default;
    // Tries once to take the lock.
    explicit LockFile(const std::string& lockPath);
    ~LockFile();
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    bool IsHeld() const { return m_stream != nullptr; }
    // Nothing when held; else one more attempt. True when held afterwards.
    bool TryAcquire();
    // False while held; else whether the lock file is older than ageLimit seconds by the wall
    // clock (a missing lock file counts as abandoned).
    bool IsStale(uint32_t ageLimit) const;
    // Moves the held lock file's modification time to now.
    void Touch();
    // Closes the held stream and deletes the lock file; nothing when not held.
    void Release();
    const std::string& Path() const { return m_path; }

private:
    File::StreamRecord* m_stream = nullptr;
    std::string m_path;
};

} // namespace Kestrave::Storage
