// The writing IO handlers of archive members: sequential writes of a new member, stored as they
// are (whole-file) or compressed sector by sector with a sector offset table and a checksum table.
// The member's block entry is completed and stored into the archive when its last byte is written
// or when the member is finished short.
//
// A new member has no place until its first stored byte: the whole-file writer reserves its
// stored size at the append cursor then; the sectored writer holds the archive's append cursor
// from its first stored write to the end of its tables, so that two members never interleave.
// The CRC-32 and MD5 of the logical bytes are the signing layer's, above these handlers.
#pragma once

#include <cstdint>
#include <vector>

#include "Packages/Tesral/Codecs/SComp.h"
#include "Packages/Tesral/IO/IOHandler.h"

namespace System_Tesral {

// The running checksums of a member's logical bytes, stored into its entry when it completes.
struct WriteChecksums
{
    uint32_t crc = 0;
    Kestrave::Util::MD5 md5;
    bool started = false;
    void Update(const void* data, uint32_t length);
    void Store(System_SFile::Archive* archive, System_SFile::BlockEntry* entry);
};

// A member opened for writing that existed before (the user-data member of a view, say) is
// finished as it was written: its writer never trims it nor empties it on close.
class TesralReadWriteHandler : public TesralReadHandler
{
public:
    explicit TesralReadWriteHandler(StackedHandle* handle);

    bool Write(const void* buffer, int64_t offset, uint32_t amount) override;
    bool Finish() override;
    void SetExpectedSize(int64_t size) override { expectedSize = size; }

    uint32_t written = 0;
    int64_t expectedSize = 0;

protected:
    // A write of the data failed: the member is not complete, and its session commits nothing.
    bool m_writeFailed = false;

private:
    int64_t m_reserved = 0;
    bool m_newMember = false;
};

// Rewriting a whole-file member in place: one write at offset 0 replaces its bytes (no more than
// it has) where they are; a member not placed yet goes to the archive's end of data.
class TesralInPlaceReadWriteHandler : public TesralReadWriteHandler
{
public:
    explicit TesralInPlaceReadWriteHandler(StackedHandle* handle) : TesralReadWriteHandler(handle)
    {}

    bool Write(const void* buffer, int64_t offset, uint32_t amount) override;
    // An unwritten member stays as it was.
    bool Finish() override { return true; }

    uint32_t inPlaceWritten = 0;
};

class SectorReadWriteHandler : public SectorReadHandler
{
public:
    explicit SectorReadWriteHandler(StackedHandle* handle);

    bool Write(const void* buffer, int64_t offset, uint32_t amount) override;
    bool Finish() override;
    bool Grow() override { return written == 0; }
    void SetExpectedSize(int64_t size) override { expectedSize = size; }

    uint32_t written = 0;
    int64_t expectedSize = 0;
    std::vector<System_SComp::MethodPair> compressionList;

protected:
    void SetUpTable();
    bool WriteChecksumTable();
    bool FinishSectors();
    bool WriteStored(const void* data, int64_t offset, uint32_t length);
    bool WriteSector(const uint8_t* data, uint32_t sector, uint32_t length);
    // Compresses one unit into m_compressed, records its end in the table and its checksum;
    // false when the compressor fails. The stored length is in *size.
    bool CompressSector(const uint8_t* data, uint32_t sector, uint32_t length, uint32_t* size);
    // The checksum table as stored (empty without checksums or with one unit).
    bool PackChecksums(std::vector<uint8_t>* packed);
    uint32_t UnitLength(uint32_t sector) const;

    std::vector<uint32_t> m_table;
    std::vector<uint32_t> m_checksums;
    std::vector<uint8_t> m_pending;
    std::vector<uint8_t> m_compressed;
    uint32_t m_unitSize = 0;
    // The room promised to a new member at its creation, given back when it is finished.
    int64_t m_promised = 0;
    // The room taken at the cursor for the stored bytes (the most they can take), from the first
    // stored write on; -1 before.
    int64_t m_storedBound = -1;
    bool m_newMember = false;
    // A write of the stored bytes failed: the member is not complete, and its session commits
    // nothing.
    bool m_writeFailed = false;
    bool m_singleUnit = false;
    bool m_tableReady = false;
};

// Rewriting a compressed member in place: one write at offset 0 replaces its bytes (no more than
// it has), compressed under its old stored bytes. The whole new form (sectors, checksum table,
// sector table) is built first: when it does not fit in the old stored size the write fails and
// nothing is written, so the old member stays readable. Reads are served until the replacement.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler
{
public:
    explicit SectorInPlaceReadWriteHandler(StackedHandle* handle);

    bool Write(const void* buffer, int64_t offset, uint32_t amount) override;
    // An unwritten member stays as it was; a written one is complete.
    bool Finish() override { return true; }
    bool Grow() override { return false; }

private:
    bool Replace(const uint8_t* data, uint32_t amount);
};

} // namespace System_Tesral
