// The split form of a partially present file: the data file holds exactly the logical bytes, and
// the locality lives in the path with ".meta" appended: a 24-byte header ("PARTIAL1", int64
// logical size, int32 file version, int32 chunk size, little-endian) followed by the bitmap, cut
// to 24 + B bytes on every write. Locality is written through at once after each chunk write.
#pragma once

#include <cstdint>

#include "Packages/Streaming/PartialFiles/PartialFileBase.h"
#include "System/File/FileTypes.h"

namespace Kestrave::Storage {

constexpr int32_t kSplitHeaderSize = 24;

struct SplitPartialFileHeader
{
    char magic[8] = {};
    int64_t logicalSize = 0;
    int32_t fileVersion = 0;
    int32_t chunkSize = 0;

    static SplitPartialFileHeader Make(int64_t logicalSize, int32_t fileVersion, int32_t chunkSize);
    static SplitPartialFileHeader Decode(const uint8_t bytes[kSplitHeaderSize]);
    void Encode(uint8_t bytes[kSplitHeaderSize]) const;
    // Magic "PARTIAL1", the logical size, the chunk size and the file version's absolute value.
    bool Describes(int64_t expectedLogicalSize, int32_t expectedChunkSize,
                   int32_t expectedFileVersion) const;
};

class SplitPartialFile : public PartialFileBase
{
public:
    // Null after 11 failed attempts or when the parameters say canceled. A null stack means the
    // local stack.
    static SplitPartialFile* Open(File::StackedFileRef* stack, const char* path,
                                  int64_t logicalSize, int32_t fileVersion,
                                  File::PreallocParams* params);
    ~SplitPartialFile() override;

    bool Read(void* buffer, int64_t offset, int32_t amount) override;
    bool WriteChunks(const void* buffer, int64_t offset, int32_t amount) override;
    bool FlushLocality() override;
    bool Close() override;
    bool Write(const void* buffer, int64_t offset, int32_t amount) override;
    bool MatchesFile(const char* path, int64_t logicalSize, int32_t fileVersion) override;
    bool HasFileVersion(int32_t fileVersion) override { return fileVersion == m_fileVersion; }
    void MarkDirtyChunks(int32_t, int32_t) override {}

private:
    SplitPartialFile() = default;

    // Header and bitmap into the meta file (skipped, with success, while the lock is elsewhere).
    static bool WriteMeta(File::StackedFileRef* stack, File::StreamRecord* meta, LockFile& lock,
                          int64_t logicalSize, int32_t fileVersion, int32_t chunkSize,
                          const Util::BitField* map);
    // Reads the meta file into the map; a header for another file leaves the map all absent.
    void LoadMeta();

    File::StreamRecord* m_data = nullptr;
    File::StreamRecord* m_meta = nullptr;
};

} // namespace Kestrave::Storage
