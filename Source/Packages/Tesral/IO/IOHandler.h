// IO handlers of archive members: they turn logical reads of a member into reads of its stored
// bytes through a source handle (the archive's storage handle), whole or sector by sector with
// decryption, per-sector checksums and decompression.
//
// A handler lives in its member handle's allocation; the member layer calls it through the
// handle's read and write hooks. A sectored member reads nothing at open: its first read loads
// and checks the sector table and the checksum table. Damaged stored data fails the read with the
// reason on the error stack (codes 104, 1006, 87); no read leaves the member's stored bytes or the
// caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kestrave/Lock.h"
#include "Packages/Tesral/IO/StackedTesral.h"

namespace System_Tesral {

// Block flags read by the handlers.
constexpr uint32_t kBlockCompressionMask = 0xFF00;
constexpr uint32_t TSR_COMPRESSED_SCOMP = 0x0200;
constexpr uint32_t kBlockEncryptionMask = 0xF0000;
constexpr uint32_t TSR_FILE_SINGLESECTOR = 0x01000000;

class IOHandler
{
public:
    // Keeps the handle, takes a reference on the source and points the handle's hooks at
    // ReadData and Write.
    IOHandler(StackedHandle* handle, StackedHandle* source, int64_t baseOffset);
    virtual ~IOHandler() = default;
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    // Reads *amount logical bytes at offset; base: a Read of the source at baseOffset + offset.
    virtual bool ReadData(void* buffer, int64_t offset, uint32_t* amount);
    // The first read; base: the hook moves to ReadData, which then runs.
    virtual bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* amount);
    // Maps a logical range to stored bytes; base: clamps to the logical size.
    virtual bool GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool streaming);
    virtual bool Write(const void* buffer, int64_t offset, uint32_t amount);
    virtual bool Finish() { return true; }
    virtual uint32_t ClampReadAmount(uint32_t amount, const StackedHandle* handle,
                                     int64_t position);
    virtual void ResetBaseOffset();
    virtual bool Grow() { return true; }
    virtual void SetExpectedSize(int64_t size);

    StackedHandle* handle;
    StackedHandleRef source;
    int64_t baseOffset;
};

// Hooks that call the handler's ReadData, InitializeAndRead and Write.
bool ReadDataHook(IOHandler* handler, void* buffer, int64_t offset, uint32_t* amount);
bool InitializeAndReadHook(IOHandler* handler, void* buffer, int64_t offset, uint32_t* amount);
bool WriteHook(IOHandler* handler, const void* buffer, int64_t offset, uint32_t amount);

// Whole-file reading: the stored bytes are the member's bytes.
class TesralReadHandler : public IOHandler
{
public:
    explicit TesralReadHandler(StackedHandle* handle);

    bool ReadData(void* buffer, int64_t offset, uint32_t* amount) override;
    bool Write(const void*, int64_t, uint32_t) override { return false; }
    // Reads exactly length stored bytes at offset (relative to the stored data); false without a
    // source, for a short read and for a range past the stored size.
    virtual bool PerformRead(void* buffer, int64_t offset, uint32_t length);

protected:
    // The archive's storage is streamed (its stream has a storage unit).
    bool IsStorageStreamed() const;
};

// One decoded sector kept for unaligned reads.
struct SectorCache
{
    int64_t index;
    uint8_t* data;
};

// Sectored reading of compressed or encrypted members (and of single-unit members as one sector).
class SectorReadHandler : public TesralReadHandler
{
public:
    using Transform = bool (*)(SectorReadHandler* handler, uint8_t* stored, uint8_t* output,
                               uint32_t storedLength, uint32_t logicalLength, uint32_t sector);
    using Decompressor = bool (*)(uint8_t* output, uint32_t logicalLength, uint8_t* stored,
                                  uint32_t storedLength);

    explicit SectorReadHandler(StackedHandle* handle);
    ~SectorReadHandler() override;

    bool ReadData(void* buffer, int64_t offset, uint32_t* amount) override;
    bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* amount) override;
    bool GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool streaming) override;

    // Loads and checks the tables once; with the streaming flag their bytes must be local first.
    bool InitializeSectorData(bool streaming);

    uint32_t sectorSize = 0;
    uint32_t fileKey = 0;
    uint32_t* sectorTable = nullptr;
    uint32_t* checksumTable = nullptr;
    uint32_t firstSector = 0;
    uint32_t lastSector = 0;
    uint32_t sectorCount = 0;
    SectorCache* sectorCache = nullptr;
    Transform transform = nullptr;
    Decompressor decompress = nullptr;
    uint8_t tableMode = 0;
    Kestrave::Lock::Mutex mutex;

private:
    bool InitializeSectorTable();
    bool ValidateSectorTable();
    bool InitializeChecksumTable();
    bool ReadAndDecompressData(uint8_t* output, int64_t offset, uint32_t length);
    bool ProcessSectors(uint8_t* output, uint8_t* stored, uint32_t first, uint32_t last);
    bool ReadUnaligned(uint8_t* output, int64_t offset, uint32_t length);
    // Decodes the sector into the cache (kept when it is there already).
    bool LoadCachedSector(uint32_t sector);
    // Whether the unit's stored bytes can inflate to its logical length; the format error when
    // they cannot (the unit is damaged).
    bool UnitInflationBounded(uint32_t sector);
    uint32_t LogicalLength(uint32_t sector) const;
    // The entry fields of the failure messages.
    void PushEntryError(int32_t code, const char* format, const char* where, uint32_t a, uint32_t b,
                        uint32_t c, uint32_t d, bool fourValues);
};

// The number of sectors of a member (a member of 0 bytes has one).
uint64_t CountSectors(int64_t logicalSize, uint32_t sectorSize);
// Whether a member is read whole (no compression bits, or its stored bytes asked for as they are).
bool IsWholeFileMember(uint32_t blockFlags, uint32_t openFlags);
// Bytes of the handler class chosen for these flags.
size_t IOHandlerSize(uint32_t blockFlags, uint32_t openFlags);
// Constructs the chosen handler at `place` for the member handle.
IOHandler* ConstructIOHandler(void* place, StackedHandle* handle, uint32_t openFlags);

} // namespace System_Tesral
