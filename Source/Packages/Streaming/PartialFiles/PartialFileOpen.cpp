// Partial file: opening with its retries, loading or creating the trailer, and rebuilding it.
#include <algorithm>
#include <cinttypes>
#include <string>
#include <utility>

#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"
#include "Packages/Streaming/PartialFiles/LocalFile.h"
#include "Packages/Streaming/PartialFiles/OpenRetry.h"
#include "Packages/Streaming/PartialFiles/PartialFile.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "System/Debug/Assert.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Kestrave::Storage {
namespace {

constexpr uint32_t kDataMode = File::Perm::read | File::Perm::write | File::Share::read |
                               File::Share::write | File::Mode::append | File::Mode::preallocFast |
                               File::Mode::preallocSlow;
// A partial file that may not be written is read for its present chunks (sharing it for writing
// would ask for write access on this platform).
constexpr uint32_t kReadOnlyDataMode =
    File::Perm::read | File::Share::read | File::Mode::openExisting;

bool Canceled(const File::PreallocParams* params)
{
    return params && params->state == File::kPreallocCanceled;
}

bool RefuseSize(const char* path, int64_t logicalSize)
{
    char text[1200];
    String::Format(text, sizeof text,
                   "PartialFile::Open - impossible logical size %" PRId64 " - %s", logicalSize,
                   path ? path : "");
    Debug::PushError(File::kErrorInvalid, text, kStorageErrorCategory);
    Debug::SetLastError(File::kErrorInvalid);
    return false;
}

} // namespace

PartialFile* PartialFile::Open(const char* path, int64_t logicalSize, int32_t fileVersion,
                               File::PreallocParams* params)
{
    return Open(nullptr, path, logicalSize, fileVersion, params);
}

PartialFile* PartialFile::Open(File::StackedFileRef* stack, const char* path, int64_t logicalSize,
                               int32_t fileVersion, File::PreallocParams* params)
{
    if (!path || ChunkCountFor(logicalSize, Storage::GetChunkSize()) < 0) {
        RefuseSize(path, logicalSize);
        return nullptr;
    }
    if (!File::CreateParentDirectories(path))
        return nullptr;
    // A process that cannot take the lock still opens the file, read-only.
    LockFile lock(std::string(path) + ".lock");
    for (int32_t attempt = 0; attempt < System_Storage::kOpenAttempts; ++attempt) {
        if (Canceled(params))
            break;
        // The holder may have gone since the last attempt.
        if (attempt > 0)
            lock.TryAcquire();
        File::StreamRecord* stream = nullptr;
        bool dataReadOnly = false;
        if (!LocalFile::Open(stack, path, kDataMode, nullptr, &stream)) {
            const int32_t error = Debug::GetLastSystemError();
            if (System_Storage::IsLastingOpenError(error)) {
                // Waiting would not change the answer. A file that may not be written is
                // still read; any other such error ends the open with its reason.
                dataReadOnly = System_Storage::IsWriteRefused(error) &&
                               LocalFile::Open(stack, path, kReadOnlyDataMode, nullptr, &stream);
                if (!dataReadOnly) {
                    lock.Release();
                    return nullptr;
                }
            }
        }
        if (stream) {
            auto* file = new PartialFile;
            file->m_dataReadOnly = dataReadOnly;
            file->m_logicalSize = logicalSize;
            file->m_fileVersion = fileVersion;
            file->m_stream = stream;
            if (params)
                file->m_prealloc = *params;
            else
                File::InitPreallocParams(&file->m_prealloc);
            file->m_prealloc.size = logicalSize + kPartialFileFooterSize;
            file->m_lock = std::move(lock);
            file->m_path = path;
            file->m_ownsFile = true;
            if (stack)
                file->m_stack.Assign(stack->Get());
            if (file->LoadOrCreateHeader())
                return file;
            if (params)
                params->state = file->m_prealloc.state;
            File::Close(file->m_stream);
            file->m_stream = nullptr;
            file->m_open = false;
            lock = std::move(file->m_lock);
            bool writeFailed = file->m_writeFailed;
            delete file;
            // Disk full, a failed trailer write, or a file that may only be read and has no
            // trailer of its own: trying again would not help.
            if (writeFailed || dataReadOnly) {
                lock.Release();
                return nullptr;
            }
        }
        System_Storage::SleepAfterFailedAttempt(attempt);
    }
    lock.Release();
    return nullptr;
}

PartialFile* PartialFile::OpenStream(File::StreamRecord* stream, bool createNew, bool takeLock)
{
    if (!stream || !stream->path)
        return nullptr;
    auto* file = new PartialFile;
    file->m_stream = stream;
    file->m_path = stream->path;
    if (takeLock)
        file->m_lock = LockFile(file->m_path + ".lock");
    bool ok;
    if (createNew) {
        File::FileInfo info{};
        ok = File::GetFileInfo(stream, &info) && info.size >= 0;
        file->m_logicalSize = ok ? info.size : 0;
        ok = ok && ChunkCountFor(file->m_logicalSize, file->m_chunkSize) >= 0 &&
             file->CreateLocalityMap(false);
    } else {
        ok = ReadPartialFileInfo(stream, &file->m_map, &file->m_chunkSize, &file->m_logicalSize,
                                 &file->m_fileVersion);
        if (ok) {
            int32_t count = file->ChunkCount();
            file->m_complete = file->CountPresent(0, count - 1) == count;
            file->m_openDigest = file->BitmapDigest();
            file->m_open = true;
        }
    }
    if (!ok) {
        file->m_stream = nullptr;
        delete file;
        return nullptr;
    }
    return file;
}

bool PartialFile::LoadOrCreateHeader()
{
    File::FileInfo info{};
    if (m_open || !m_stream || !File::GetFileInfo(m_stream, &info))
        return false;
    // A plain complete copy: every chunk is present, the trailer is appended.
    if (info.size == m_logicalSize) {
        // One that may only be read serves its bytes without a trailer.
        if (!CreateLocalityMap(true) || (!m_dataReadOnly && !RebuildHeader()))
            return false;
        m_open = true;
        return true;
    }
    Util::BitField* map = nullptr;
    int32_t chunkSize = 0;
    int64_t logicalSize = 0;
    int32_t fileVersion = 0;
    if (ReadPartialFileInfo(m_stream, &map, &chunkSize, &logicalSize, &fileVersion) &&
        logicalSize == m_logicalSize && SameFileVersion(fileVersion, m_fileVersion)) {
        if (chunkSize != m_chunkSize)
            return AdoptForeignChunks(map, chunkSize);
        m_map = map;
        m_chunkSize = chunkSize;
        int32_t count = ChunkCount();
        m_complete = CountPresent(0, count - 1) == count;
        m_openDigest = BitmapDigest();
        m_open = true;
        return true;
    }
    if (map)
        GetBitfieldFactory()->Free(map);
    // A foreign or stale trailer: the file starts again, which only the lock holder may do.
    if (!CreateLocalityMap(false) || IsReadOnly())
        return false;
    // Bytes of partly written chunks of the old contents must not complete chunks of the new.
    ForgetSavedChunkProgress(m_path.c_str());
    m_prealloc.size = m_logicalSize + kPartialFileFooterSize + BitmapBytesFor(ChunkCount());
    // Zeros written upward would pass through the logical size, which a later open takes for a
    // plain complete copy: the file takes its whole size first.
    m_prealloc.flags |= File::kPreallocSizeFirst;
    if (!File::Preallocate(m_stream, &m_prealloc) || !RebuildHeader())
        return false;
    m_open = true;
    return true;
}

bool PartialFile::AdoptForeignChunks(Util::BitField* foreign, int32_t foreignChunkSize)
{
    // A copy: the foreign map is freed before this file's map is made (a shared map is named
    // after the file).
    const Util::BitField kept(foreign->Data(), foreign->BitCount());
    GetBitfieldFactory()->Free(foreign);
    // Rewriting the trailer is the lock holder's; anyone else waits for the file to be settled.
    if (IsReadOnly() || !CreateLocalityMap(false))
        return false;
    auto present = [&](int64_t chunk) {
        return chunk < kept.BitCount() && kept.Get(int32_t(chunk)) != 0;
    };
    // A chunk of ours is present when every byte of it lay in a present chunk of the old size.
    const int32_t count = ChunkCount();
    for (int32_t chunk = 0; chunk < count; ++chunk) {
        const int64_t start = int64_t(chunk) * m_chunkSize;
        const int64_t end = std::min(start + m_chunkSize, m_logicalSize);
        bool whole = true;
        for (int64_t old = start / foreignChunkSize; whole && old <= (end - 1) / foreignChunkSize;
             ++old)
            whole = present(old);
        if (whole)
            SetChunks(chunk, chunk);
    }
    // Partly written chunks were counted in the old size.
    ForgetSavedChunkProgress(m_path.c_str());
    m_complete = CountPresent(0, count - 1) == count;
    if (!RebuildHeader())
        return false;
    m_openDigest = BitmapDigest();
    m_open = true;
    return true;
}

bool PartialFile::CreateLocalityMap(bool allPresent)
{
    if (m_map) {
        KESTRAVE_ASSERT_FAILED("mLocalityMap==NULL", "");
        return false;
    }
    File::FileInfo info{};
    if (!m_stream || !File::GetFileInfo(m_stream, &info))
        return false;
    return MakeMap(m_path.c_str(), allPresent);
}

bool PartialFile::RebuildHeader()
{
    if (IsReadOnly() || !m_stream)
        return false;
    int32_t count = ChunkCount();
    int64_t size = m_logicalSize + BitmapBytesFor(count) + kPartialFileFooterSize;
    uint8_t footer[kPartialFileFooterSize];
    PartialFileFooter::Make(m_logicalSize, m_chunkSize, m_fileVersion).Encode(footer);
    File::FileInfo info{};
    bool ok = File::GetFileInfo(m_stream, &info);
    ok = ok && (info.size == size || File::SetEOF(m_stream, size, 0));
    ok = ok && WriteBitmapRange(0, count - 1);
    ok = ok && LocalFile::WriteAt(Stack(), m_stream, footer, size - kPartialFileFooterSize,
                                  kPartialFileFooterSize);
    ok = ok && LocalFile::Flush(Stack(), m_stream);
    if (ok)
        return true;
    if (Debug::GetLastError() == File::kErrorDiskFull)
        Debug::PushError(File::kErrorDiskFull,
                         "Failed to create data archive - Insufficient disk space",
                         kPartialWriteErrorCategory);
    Debug::PushError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk",
                     kPartialWriteErrorCategory);
    m_writeFailed = true;
    return false;
}

} // namespace Kestrave::Storage
