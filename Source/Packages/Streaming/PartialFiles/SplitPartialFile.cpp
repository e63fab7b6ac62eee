// Split partial file: meta header encoding, opening with its retries, chunk writes and the
// write-through of locality.
#include "Packages/Streaming/PartialFiles/SplitPartialFile.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"
#include "Packages/Streaming/PartialFiles/LocalFile.h"
#include "Packages/Streaming/PartialFiles/OpenRetry.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "Packages/Util/ByteOrder.h"
#include "System/Debug/Assert.h"
#include "System/File/File.h"

namespace Kestrave::Storage {

using Kestrave::Util::LoadLE32;
using Kestrave::Util::LoadLE64;
using Kestrave::Util::StoreLE32;
using Kestrave::Util::StoreLE64;

namespace {

// Eight characters without a terminating zero, so they are compared and copied by size and not as
// a string.
constexpr char kMetaMagic[8] = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};
constexpr uint32_t kDataMode = File::Perm::read | File::Perm::write | File::Share::read |
                               File::Share::write | File::Mode::append | File::Mode::preallocFast |
                               File::Mode::preallocSlow;
// Has no preallocation flags, unlike the data mode: the meta file gets its length from the writes
// and the SetEOF in WriteMeta.
constexpr uint32_t kMetaMode = File::Perm::read | File::Perm::write | File::Share::read |
                               File::Share::write | File::Mode::append;

// Header of the meta file as it stands; false when it is not there whole.
bool ReadHeader(File::StackedFileRef* stack, File::StreamRecord* meta, SplitPartialFileHeader* out)
{
    uint8_t bytes[kSplitHeaderSize];
    if (!LocalFile::ReadAt(stack, meta, bytes, 0, kSplitHeaderSize))
        return false;
    *out = SplitPartialFileHeader::Decode(bytes);
    return true;
}

// Whether the meta file must be written fresh: missing, of another size, or describing another
// file.
bool MetaIsStale(File::StackedFileRef* stack, File::StreamRecord* meta, int64_t logicalSize,
                 int32_t fileVersion, int32_t chunkSize)
{
    File::FileInfo info{};
    int32_t bitmapBytes = BitmapBytesFor(ChunkCountFor(logicalSize, chunkSize));
    SplitPartialFileHeader header;
    // The size is tested before the header, so a meta file with a cut or overlong bitmap is stale
    // even when its header matches. A failed query or header read also counts as stale.
    return !File::GetFileInfo(meta, &info) || info.size != kSplitHeaderSize + bitmapBytes ||
           !ReadHeader(stack, meta, &header) ||
           !header.Describes(logicalSize, chunkSize, fileVersion);
}

} // namespace

// The version comes before the chunk size here, while Describes takes them the other way round.
// Both are int32_t, so swapped arguments would compile without a complaint.
SplitPartialFileHeader SplitPartialFileHeader::Make(int64_t logicalSize, int32_t fileVersion,
                                                    int32_t chunkSize)
{
    SplitPartialFileHeader header;
    std::memcpy(header.magic, kMetaMagic, sizeof kMetaMagic);
    header.logicalSize = logicalSize;
    header.fileVersion = fileVersion;
    header.chunkSize = chunkSize;
    return header;
}

// Accepts whatever bytes it gets; a caller must ask Describes before it relies on the fields.
SplitPartialFileHeader SplitPartialFileHeader::Decode(const uint8_t bytes[kSplitHeaderSize])
{
    SplitPartialFileHeader header;
    std::memcpy(header.magic, bytes, sizeof header.magic);
    header.logicalSize = int64_t(LoadLE64(bytes + 8));
    header.fileVersion = int32_t(LoadLE32(bytes + 16));
    header.chunkSize = int32_t(LoadLE32(bytes + 20));
    return header;
}

// Must mirror Decode: magic at 0, logical size at 8, file version at 16, chunk size at 20,
// little-endian. Moving a field in one of them alone makes existing meta files look stale or
// misread.
void SplitPartialFileHeader::Encode(uint8_t bytes[kSplitHeaderSize]) const
{
    std::memcpy(bytes, magic, sizeof magic);
    StoreLE64(bytes + 8, uint64_t(logicalSize));
    StoreLE32(bytes + 16, uint32_t(fileVersion));
    StoreLE32(bytes + 20, uint32_t(chunkSize));
}

// Versions are compared by absolute value, so a header with version -5 describes a file of version
// 5. The chunk size must match exactly, because the bitmap's bits count chunks of that size.
bool SplitPartialFileHeader::Describes(int64_t expectedLogicalSize, int32_t expectedChunkSize,
                                       int32_t expectedFileVersion) const
{
    return std::memcmp(magic, kMetaMagic, sizeof kMetaMagic) == 0 &&
           logicalSize == expectedLogicalSize && chunkSize == expectedChunkSize &&
           SameFileVersion(fileVersion, expectedFileVersion);
}

// Rewrites the whole meta file, header and full bitmap, on each call. True does not prove that
// anything was written: without the lock the call does nothing and still succeeds, so that
// processes which only share the file can open and flush it.
bool SplitPartialFile::WriteMeta(File::StackedFileRef* stack, File::StreamRecord* meta,
                                 LockFile& lock, int64_t logicalSize, int32_t fileVersion,
                                 int32_t chunkSize, const Util::BitField* map)
{
    // A lock whose holder has gone quiet for kStaleLockSeconds is taken over here, so a call can
    // begin without the lock and end with it.
    if (!lock.IsHeld() && lock.IsStale(kStaleLockSeconds))
        lock.TryAcquire();
    if (!lock.IsHeld())
        return true;
    int32_t bitmapBytes = BitmapBytesFor(ChunkCountFor(logicalSize, chunkSize));
    // The zero fill marks chunks as absent wherever the map is missing or shorter than the bitmap.
    std::vector<uint8_t> bytes(size_t(kSplitHeaderSize + bitmapBytes), 0);
    SplitPartialFileHeader::Make(logicalSize, fileVersion, chunkSize).Encode(bytes.data());
    if (map && map->Data())
        std::memcpy(bytes.data() + kSplitHeaderSize, map->Data(),
                    size_t(std::min(bitmapBytes, map->Length())));
    // The three steps run even when an earlier one fails, and the results are combined at the end.
    // SetEOF comes last to cut what a longer, older bitmap left behind; MetaIsStale would
    // otherwise reject the file for its size.
    bool header = LocalFile::WriteAt(stack, meta, bytes.data(), 0, kSplitHeaderSize);
    bool bitmap =
        bitmapBytes == 0 || LocalFile::WriteAt(stack, meta, bytes.data() + kSplitHeaderSize,
                                               kSplitHeaderSize, bitmapBytes);
    bool cut = File::SetEOF(meta, kSplitHeaderSize + bitmapBytes, 0);
    lock.Touch();
    return header && bitmap && cut;
}

// Each attempt opens the data file, sizes it if needed, opens the meta file and renews it if
// stale. A failed attempt closes both streams and sleeps before the next. On success the new
// object owns the streams and the lock; on failure the lock is released and null is returned.
SplitPartialFile* SplitPartialFile::Open(File::StackedFileRef* stack, const char* path,
                                         int64_t logicalSize, int32_t fileVersion,
                                         File::PreallocParams* params)
{
    int32_t chunkSize = Storage::GetChunkSize();
    if (!path || ChunkCountFor(logicalSize, chunkSize) < 0)
        return nullptr;
    if (!File::CreateParentDirectories(path))
        return nullptr;
    std::string metaPath = std::string(path) + ".meta";
    LockFile lock(std::string(path) + ".lock");
    for (int32_t attempt = 0; attempt < System_Storage::kOpenAttempts; ++attempt) {
        if (params && params->state == File::kPreallocCanceled)
            break;
        // The holder may have gone since the last attempt.
        if (attempt > 0)
            lock.TryAcquire();
        File::StreamRecord* data = nullptr;
        File::StreamRecord* meta = nullptr;
        File::FileInfo info{};
        bool ok = LocalFile::Open(stack, path, kDataMode, nullptr, &data) &&
                  File::GetFileInfo(data, &info);
        // Only the lock holder sizes the data file.
        if (ok && info.size != logicalSize && lock.IsHeld()) {
            File::PreallocParams sized{};
            File::InitPreallocParams(&sized);
            if (params)
                sized = *params;
            sized.size = logicalSize;
            // Preallocate works on a copy of the caller's parameters. SetEOF then fixes the exact
            // length, which also shortens a file that was too long.
            ok = File::Preallocate(data, &sized) && File::SetEOF(data, logicalSize, 0);
        }
        ok = ok && LocalFile::Open(stack, metaPath.c_str(), kMetaMode, nullptr, &meta);
        // info still holds the size from before the sizing above. A new file of 0 bytes grown to
        // 1000 therefore fails this test and gets a meta file with all chunks absent, even if an
        // old meta file would match.
        if (ok && (info.size != logicalSize ||
                   MetaIsStale(stack, meta, logicalSize, fileVersion, chunkSize))) {
            std::vector<uint8_t> absent(
                size_t(BitmapBytesFor(ChunkCountFor(logicalSize, chunkSize))));
            Util::BitField fresh(absent.data(), ChunkCountFor(logicalSize, chunkSize), nullptr,
                                 nullptr);
            ok = WriteMeta(stack, meta, lock, logicalSize, fileVersion, chunkSize, &fresh);
            // Asked again because WriteMeta may just have taken over a stale lock. Saved progress
            // of partly written chunks belongs to the old contents and must not complete chunks of
            // the new ones.
            if (lock.IsHeld())
                ForgetSavedChunkProgress(path);
        }
        if (ok) {
            auto* file = new SplitPartialFile;
            file->m_logicalSize = logicalSize;
            file->m_fileVersion = fileVersion;
            file->m_chunkSize = chunkSize;
            file->m_path = path;
            file->m_data = data;
            file->m_meta = meta;
            file->m_lock = std::move(lock);
            if (stack)
                file->m_stack.Assign(stack->Get());
            if (!file->MakeMap(metaPath.c_str(), false)) {
                // Without a factory there is no map to keep locality in.
                lock = std::move(file->m_lock);
                // The streams are cleared before the delete because the destructor calls Close,
                // which would flush and close them; they are closed by hand below. The lock was
                // moved back so that the Release after the loop acts on it.
                file->m_data = file->m_meta = nullptr;
                delete file;
                File::Close(meta);
                File::Close(data);
                break;
            }
            // The map has to be filled from the meta file before completeness is computed from it.
            file->LoadMeta();
            file->m_complete = file->IsRangeLocal(0, logicalSize);
            return file;
        }
        if (meta)
            File::Close(meta);
        if (data)
            File::Close(data);
        System_Storage::SleepAfterFailedAttempt(attempt);
    }
    lock.Release();
    return nullptr;
}

SplitPartialFile::~SplitPartialFile()
{
    Close();
}

// Checks the header again because a process without the lock gets here even when the meta file is
// stale. In that case the map stays as MakeMap left it, rather than taking bits that describe
// another file.
void SplitPartialFile::LoadMeta()
{
    SplitPartialFileHeader header;
    if (!m_map || !ReadHeader(Stack(), m_meta, &header) ||
        !header.Describes(m_logicalSize, m_chunkSize, m_fileVersion))
        return;
    if (m_map->Length() > 0)
        LocalFile::ReadAt(Stack(), m_meta, m_map->Data(), kSplitHeaderSize, m_map->Length());
}

// Header and bitmap live in the meta file, so logical offsets are used unchanged as offsets in the
// data file.
bool SplitPartialFile::Read(void* buffer, int64_t offset, int32_t amount)
{
    return ReadData(m_data, buffer, offset, amount);
}

bool SplitPartialFile::Write(const void* buffer, int64_t offset, int32_t amount)
{
    return WriteData(m_data, buffer, offset, amount);
}

// Data is written first and its chunks are marked after that, so a failed write marks nothing.
// False can also come from the flush at the end, when the bytes are written and the chunks already
// marked.
bool SplitPartialFile::WriteChunks(const void* buffer, int64_t offset, int32_t amount)
{
    // Only whole chunks may be marked, and the last one may be short. With chunks of 100 and a
    // logical size of 250, offset 200 with 50 bytes is accepted, while offset 0 with 150 bytes is
    // refused.
    if (!m_data || m_chunkSize <= 0 || offset < 0 || amount < 0 ||
        offset + amount > m_logicalSize || offset % m_chunkSize != 0 ||
        (amount % m_chunkSize != 0 && offset + amount != m_logicalSize))
        return false;
    if (!LocalFile::WriteAt(Stack(), m_data, buffer, offset, amount))
        return false;
    // The last chunk comes from the last byte written: 250 bytes from offset 0 with chunks of 100
    // give 249 / 100, so chunks 0 to 2. An amount of 0 has no last byte and marks nothing.
    if (amount > 0)
        SetChunks(int32_t(offset / m_chunkSize), int32_t((offset + amount - 1) / m_chunkSize));
    return FlushLocality();
}

bool SplitPartialFile::FlushLocality()
{
    if (!m_data || !m_meta)
        return false;
    m_complete = false;
    m_complete = IsRangeLocal(0, m_logicalSize);
    // Data is flushed before the meta file is written, so that the bitmap on disk does not claim
    // chunks whose bytes have not been flushed. If this flush fails, the meta file keeps its
    // earlier state.
    if (!LocalFile::Flush(Stack(), m_data))
        return false;
    return WriteMeta(Stack(), m_meta, m_lock, m_logicalSize, m_fileVersion, m_chunkSize, m_map);
}

// May be called more than once: a null data stream means already closed, which is what the
// destructor finds after an explicit Close. The result is true even when the last flush fails.
bool SplitPartialFile::Close()
{
    if (!m_data)
        return true;
    // Has to come first, since it needs both streams, the map and the lock that are given up
    // below.
    FlushLocality();
    if (m_meta)
        File::Close(m_meta);
    File::Close(m_data);
    m_meta = m_data = nullptr;
    FreeMap();
    m_lock.Release();
    return true;
}

bool SplitPartialFile::MatchesFile(const char* path, int64_t logicalSize, int32_t fileVersion)
{
    return DataMatches(m_data, path, logicalSize, fileVersion);
}

} // namespace Kestrave::Storage
