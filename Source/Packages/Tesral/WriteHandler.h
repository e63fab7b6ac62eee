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

#include "Packages/Tesral/IOHandler.h"
#include "Packages/Tesral/SComp.h"

namespace System_Tesral {

class TesralReadWriteHandler : public TesralReadHandler
{
public:
    explicit TesralReadWriteHandler(StackedHandle* handle) : TesralReadHandler(handle) {}

    bool Write(const void* buffer, int64_t offset, uint32_t amount) override;
    bool Finish() override;
    void SetExpectedSize(int64_t size) override { expectedSize = size; }

    uint32_t written = 0;
    int64_t expectedSize = 0;

private:
    int64_t m_reserved = 0;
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
    uint8_t appendLockHeld = 0;

private:
    void SetUpTable();
    bool WriteChecksumTable();
    bool FinishSectors();
    bool WriteStored(const void* data, int64_t offset, uint32_t length);
    bool WriteSector(const uint8_t* data, uint32_t sector, uint32_t length);
    uint32_t UnitLength(uint32_t sector) const;

    std::vector<uint32_t> m_table;
    std::vector<uint32_t> m_checksums;
    std::vector<uint8_t> m_pending;
    std::vector<uint8_t> m_compressed;
    uint32_t m_unitSize = 0;
    bool m_singleUnit = false;
    bool m_tableReady = false;
};

} // namespace System_Tesral
