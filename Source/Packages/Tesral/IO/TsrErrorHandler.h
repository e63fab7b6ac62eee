// Error handlers of archive members: what a member's reads do when stored data is damaged.
//
// The base handler refuses every repair: each refusal pushes "'<operation>' error handler disabled
// for '<member>'." (error 104, category 4) and answers false; a failed sector decode is simply a
// failure. The standalone-repair handler lets a read go on past bad sectors and collects their
// indices. The repair-on-demand handler (members of archives with raw-chunk MD5s while repair is
// on) fetches damaged bytes again through the streaming storage (RepairOnDemand.h). The handlers
// live in the member handle's allocation and keep no references.
#pragma once

#include <cstdint>
#include <vector>

namespace System_Tesral {
struct StackedHandle;
}

namespace Kestrave::Tesral {

class TsrErrorHandler
{
public:
    TsrErrorHandler() = default;
    virtual ~TsrErrorHandler() = default;
    TsrErrorHandler(const TsrErrorHandler&) = delete;
    TsrErrorHandler& operator=(const TsrErrorHandler&) = delete;

    virtual bool HandleInitSectorTableError(System_Tesral::StackedHandle* member, void* buffer,
                                            int64_t offset, uint32_t length);
    virtual bool HandleReadChecksumError(System_Tesral::StackedHandle* member);
    virtual bool HandleTransformError(uint32_t sectorIndex);
    virtual bool HandleReadTSRFileError(System_Tesral::StackedHandle* member, void* buffer,
                                        int64_t offset, uint32_t* amount);
    virtual bool HandleWriteFileError(System_Tesral::StackedHandle* member, const void* buffer,
                                      int64_t position);
    virtual bool HandleMD5BlockError(System_Tesral::StackedHandle* member, const uint8_t* chunk,
                                     uint32_t dataLength, uint32_t chunkIndex, uint32_t chunkSize,
                                     uint32_t length, const uint8_t* storedMD5);
    virtual bool HandleNonStreamableFileError(System_Tesral::StackedHandle* member, void* buffer,
                                              int64_t offset, uint32_t amount);
    virtual bool GetBadSectors(std::vector<int32_t>* out);

protected:
    // Pushes the "disabled" message for the operation and answers false.
    static bool Disabled(const char* operation, const System_Tesral::StackedHandle* member);
};

// Records each bad sector and lets the read go on.
class TsrStandaloneRepairErrorHandler : public TsrErrorHandler
{
public:
    bool HandleTransformError(uint32_t sectorIndex) override;
    // Copies the list (nothing when `out` is the handler's own list); true.
    bool GetBadSectors(std::vector<int32_t>* out) override;

private:
    std::vector<int32_t> m_badSectors;
};

// Repairs damaged bytes by marking them remote in the streaming storage and reading them again.
class TsrRepairOnDemandErrorHandler : public TsrErrorHandler
{
public:
    // RepairFile.
    bool HandleInitSectorTableError(System_Tesral::StackedHandle* member, void* buffer,
                                    int64_t offset, uint32_t length) override;
    // Fetches the chunk (chunkIndex x chunkSize, length bytes) and its MD5 (at dataLength +
    // chunkIndex x 16) again into the caller's buffers; the caller compares them again.
    bool HandleMD5BlockError(System_Tesral::StackedHandle* member, const uint8_t* chunk,
                             uint32_t dataLength, uint32_t chunkIndex, uint32_t chunkSize,
                             uint32_t length, const uint8_t* storedMD5) override;
    // RepairCacheFile.
    bool HandleNonStreamableFileError(System_Tesral::StackedHandle* member, void* buffer,
                                      int64_t offset, uint32_t amount) override;
};

} // namespace Kestrave::Tesral
