// Fuzz target of the partial files' opens: a crafted file on disk, opened as a streamed file's
// backing store, read, queried, written and closed.
//
// Byte 0 chooses: bit 0 the split form, bit 1 a lock held by another opener, bits 2-3 the chunk
// size (64, 256, 1024 or 4096), bit 4 a logical size taken from the file's own trailer (when it
// is small) instead of bytes 1-2, bit 5 a file version taken from the trailer instead of byte 3.
// The rest is the file: for the unsplit form the whole partial file (logical bytes, bitmap,
// footer); for the split form a 2-byte length, that many data bytes, and the ".meta" file.
//
// Whatever the files hold: no assertion, a failed open leaves a reason on the error stack and
// sleeps no more than the retry schedule, an opener without the lock changes no byte on disk, and
// the lock holder leaves a well-formed file of its own chunk size that keeps the chunks written.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Packages/Streaming/PartialFiles/LockFile.h"
#include "Packages/Streaming/PartialFiles/PartialChunkTracker.h"
#include "Packages/Streaming/PartialFiles/PartialFile.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "Packages/Streaming/PartialFiles/SplitPartialFile.h"
#include "Packages/Streaming/PartialFiles/StorageTesting.h"
#include "Packages/Streaming/PartialFiles/StorageTypes.h"
#include "Packages/Util/ByteOrder.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"

namespace {

using Kestrave::Util::LoadLE16;
using Kestrave::Util::LoadLE32;
using Kestrave::Util::LoadLE64;

constexpr int64_t kMaxLogicalSize = 64 * 1024;
constexpr int32_t kChunkSizes[4] = {64, 256, 1024, 4096};

int s_sleeps = 0;

void CountSleep(uint32_t)
{
    ++s_sleeps;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The chunk of the logical bytes that the harness writes: a pattern of its index.
std::string ChunkBytes(int64_t offset, int32_t amount)
{
    std::string bytes(size_t(amount), '\0');
    for (int32_t i = 0; i < amount; ++i)
        bytes[size_t(i)] = char(0x5A ^ ((offset + i) * 31));
    return bytes;
}

// Reads, queries and marks over the open file; chunk writes only from the lock holder.
void Exercise(Kestrave::Storage::PartialFileBase& file, int64_t L, int32_t K, uint32_t seed,
              std::vector<int32_t>* written)
{
    using Kestrave::Storage::Range;
    std::vector<uint8_t> buffer(size_t(L) + 1);
    file.Read(buffer.data(), 0, int32_t(L));
    for (int i = 0; i < 6; ++i) {
        seed = seed * 1103515245u + 12345u;
        const int64_t offset = L == 0 ? 0 : int64_t(seed >> 8) % (L + 1);
        seed = seed * 1103515245u + 12345u;
        const int32_t amount = int32_t(int64_t(seed >> 8) % (L - offset + 2));
        std::vector<uint8_t> part(size_t(amount) + 1);
        file.Read(part.data(), offset, amount);
        FUZZ_CHECK(file.GetLocalAmount(offset, amount) <= amount);
        file.IsRangeLocal(offset, amount);
        Range range{offset, amount, 0, false};
        if (file.FindRemote(range))
            file.GetRemotePrefix(range);
        file.AlignToChunks(range);
        FUZZ_CHECK(range.offset >= 0 && range.offset + range.length <= std::max<int64_t>(L, 0));
        Range span{};
        file.FindRemoteSpan(offset, amount, span);
        FUZZ_CHECK(span.length >= 0 && span.offset + span.length <= L);
    }
    FUZZ_CHECK(file.GetLocalSize() >= 0 && file.GetLocalSize() <= L);
    if (file.IsReadOnly() || L == 0)
        return;
    // The first and the last chunk, whole, then a few bytes into the middle of the second.
    const int32_t count = int32_t((L + K - 1) / K);
    for (int32_t chunk : {0, count - 1}) {
        const int64_t offset = int64_t(chunk) * K;
        const int32_t amount = int32_t(std::min<int64_t>(K, L - offset));
        const std::string bytes = ChunkBytes(offset, amount);
        if (file.WriteChunks(bytes.data(), offset, amount))
            written->push_back(chunk);
    }
    if (L > K + 10) {
        const std::string bytes = ChunkBytes(K + 3, 7);
        file.Write(bytes.data(), K + 3, 7);
    }
    file.FlushLocality();
}

// The lock holder's file after the close: sizes of this chunk size, and the written chunks
// present with their bytes.
void CheckSettled(const std::string& path, bool split, int64_t L, int32_t K, int32_t version,
                  const std::vector<int32_t>& written)
{
    using namespace Kestrave::Storage;
    const int32_t bitmapBytes = BitmapBytesFor(ChunkCountFor(L, K));
    const std::string data = ReadFile(path);
    if (split) {
        FUZZ_CHECK(int64_t(data.size()) == L);
        const std::string meta = ReadFile(path + ".meta");
        FUZZ_CHECK(int64_t(meta.size()) == kSplitHeaderSize + bitmapBytes);
        FUZZ_CHECK(meta.compare(0, 8, "PARTIAL1") == 0);
    } else {
        FUZZ_CHECK(int64_t(data.size()) == L + bitmapBytes + kPartialFileFooterSize);
        const auto footer = PartialFileFooter::Decode(
            reinterpret_cast<const uint8_t*>(data.data() + data.size() - kPartialFileFooterSize));
        // A version of the other sign is the same file's: the footer keeps the one it had.
        FUZZ_CHECK(footer.IsValidFor(L) && SameFileVersion(footer.fileVersion, version) &&
                   footer.chunkSize == K);
    }
    std::unique_ptr<PartialFileBase> again(
        split
            ? static_cast<PartialFileBase*>(
                  SplitPartialFile::Open(nullptr, path.c_str(), L, version, nullptr))
            : static_cast<PartialFileBase*>(PartialFile::Open(path.c_str(), L, version, nullptr)));
    FUZZ_CHECK(again);
    for (int32_t chunk : written) {
        const int64_t offset = int64_t(chunk) * K;
        const int32_t amount = int32_t(std::min<int64_t>(K, L - offset));
        FUZZ_CHECK(again->IsRangeLocal(offset, amount));
        std::string back(size_t(amount), '\0');
        FUZZ_CHECK(again->Read(back.data(), offset, amount));
        FUZZ_CHECK(back == ChunkBytes(offset, amount));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Kestrave::Storage;
    if (size < 4)
        return 0;
    const uint8_t mode = data[0];
    const bool split = mode & 0x01;
    const bool lockedElsewhere = mode & 0x02;
    const int32_t K = kChunkSizes[(mode >> 2) & 3];
    const bool sizeFromTrailer = mode & 0x10;
    const bool versionFromTrailer = mode & 0x20;
    int64_t L = LoadLE16(data + 1) % kMaxLogicalSize;
    int32_t version = int8_t(data[3]);

    std::string dataFile(reinterpret_cast<const char*>(data + 4), size - 4);
    std::string metaFile;
    if (split) {
        const size_t length = dataFile.size() >= 2 ? LoadLE16(data + 4) : 0;
        const std::string rest = dataFile.size() >= 2 ? dataFile.substr(2) : "";
        dataFile = rest.substr(0, std::min(length, rest.size()));
        metaFile = rest.substr(dataFile.size());
        if (metaFile.size() >= kSplitHeaderSize) {
            const auto* header = reinterpret_cast<const uint8_t*>(metaFile.data());
            if (sizeFromTrailer && int64_t(LoadLE64(header + 8)) >= 0 &&
                int64_t(LoadLE64(header + 8)) <= kMaxLogicalSize)
                L = int64_t(LoadLE64(header + 8));
            if (versionFromTrailer)
                version = int32_t(LoadLE32(header + 16));
        }
    } else if (dataFile.size() >= size_t(kPartialFileFooterSize)) {
        const auto* footer =
            reinterpret_cast<const uint8_t*>(dataFile.data() + dataFile.size() - 24);
        if (sizeFromTrailer && int64_t(LoadLE64(footer + 12)) >= 0 &&
            int64_t(LoadLE64(footer + 12)) <= kMaxLogicalSize)
            L = int64_t(LoadLE64(footer + 12));
        if (versionFromTrailer)
            version = int32_t(LoadLE32(footer + 8));
    }

    SetChunkSize(K);
    SetOpenRetrySleepForTesting(CountSleep);
    s_sleeps = 0;
    Kestrave::Debug::ErrorStackSetTop(nullptr);
    const std::string path = FuzzSupport::WriteScratchFile("partial.bin", dataFile);
    FuzzSupport::WriteScratchFile("partial.bin.meta", metaFile);
    std::remove((path + ".lock").c_str());
    ForgetSavedChunkProgress(path.c_str());

    std::vector<int32_t> written;
    bool held = false;
    {
        std::unique_ptr<LockFile> other;
        if (lockedElsewhere) {
            other = std::make_unique<LockFile>(path + ".lock");
            FUZZ_CHECK(other->IsHeld());
        }
        std::unique_ptr<PartialFileBase> file(
            split ? static_cast<PartialFileBase*>(
                        SplitPartialFile::Open(nullptr, path.c_str(), L, version, nullptr))
                  : static_cast<PartialFileBase*>(
                        PartialFile::Open(path.c_str(), L, version, nullptr)));
        FUZZ_CHECK(s_sleeps <= 11);
        if (!file) {
            FUZZ_CHECK(Kestrave::Debug::GetErrorStack() != nullptr);
        } else {
            FUZZ_CHECK(file->GetChunkSize() == K);
            held = !file->IsReadOnly();
            FUZZ_CHECK(held != lockedElsewhere);
            Exercise(*file, L, K, uint32_t(size) * 2654435761u, &written);
        }
        file.reset();
        if (lockedElsewhere) {
            // Nothing of the other opener's files changed.
            FUZZ_CHECK(ReadFile(path) == dataFile);
            FUZZ_CHECK(ReadFile(path + ".meta") == metaFile);
        }
    }
    if (held)
        CheckSettled(path, split, L, K, version, written);
    std::remove((path + ".lock").c_str());
    SetOpenRetrySleepForTesting(nullptr);
    Kestrave::Debug::ErrorStackSetTop(nullptr);
    return 0;
}
