// The archive library's IO stacks: the layer protocol (layer tables, request codes, the request
// record, the stack flag words), the process-wide manager that builds one stack per flag word and
// keeps it until shutdown, and the stacked handle with its reference count and request fronts.
//
// Every open file of the library (an archive's storage file or a member opened inside an archive)
// is a StackedHandle whose requests travel down its stack, top first. A request visits only the
// layers that fill its slot, ending at the terminal layer that every stack has at its bottom.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/Format/TsrFormat.h"

namespace Kestrave::File {
struct StreamRecord;
}
namespace Kestrave::Lock {
struct Mutex;
}
namespace Kestrave::Tesral {
class TsrErrorHandler;
}

namespace System_Tesral {

class IOHandler;
struct StackedHandle;
struct IOStackLayer;

// Request words of GetIOStack (and the flag words carried by the layer tables).
constexpr uint32_t STACK_DIRECT = 0x1;
constexpr uint32_t STACK_TSR = 0x2;
constexpr uint32_t STACK_MEMORY = 0x4;
constexpr uint32_t STACK_SIGNING = 0x8;
constexpr uint32_t STACK_LOCKING = 0x10;
constexpr uint32_t STACK_PASSTHROUGH = 0x40;
constexpr uint32_t STACK_CACHE = 0x80;
constexpr uint32_t STACK_VERIFY = 0x100;
constexpr uint32_t STACK_METADATA = 0x200;
constexpr uint32_t STACK_DELTA = 0x400;
constexpr uint32_t STACK_KESTRAR = 0x2000;
constexpr uint32_t STACK_MD5VERIFY = 0x4000;
constexpr uint32_t STACK_NO_OFFSET = 0x8000;
// The data-offset layer's own table flag (the same bit as STACK_NO_OFFSET).
constexpr uint32_t STACK_DATA_OFFSET = 0x8000;

// Request codes: the byte offset of the operation's slot in an IOStackLayer.
constexpr int64_t kOpOpen = 16;
constexpr int64_t kOpClose = 24;
constexpr int64_t kOpRead = 32;
constexpr int64_t kOpWrite = 40;
constexpr int64_t kOpFlush = 48;
constexpr int64_t kOpGetSize = 56;
constexpr int64_t kOpSetSize = 64;
constexpr int64_t kOpSetPosition = 72;
constexpr int64_t kOpReopen = 80;
constexpr int64_t kOpPurgeCache = 88;
constexpr int64_t kOpGetPhysicalAddressSpan = 96;

// Open flags read by the layers.
constexpr uint32_t kOpenForWrite = 0x4;
constexpr uint32_t kOpenWriteInPlace = 0x200;
constexpr uint32_t SFILE_OPENFLAG_READWRITE_ONLY = 0x400;
constexpr uint32_t kOpenCollectBadSectors = 0x800;
constexpr uint32_t kOpenInitialised = 0x10000;
constexpr uint32_t kOpenNoSectorRoom = 0x20000;

// blockIndex of a handle without a block-table entry.
constexpr uint32_t kNoBlockIndex = 0xFFFFFFFE;

// The request record, zeroed by the sender and built on its stack for one request.
struct StackParms
{
    int64_t op;
    StackedHandle* handle;
    const char* name;
    const char* path;
    uint32_t flags;
    const void* block;
    uint32_t blockIndex;
    void* buffer;
    int64_t offset;
    uint32_t amount;
    uint8_t localOnly;
};

using LayerOperation = bool (*)(const IOStackLayer* layer, StackParms* parms);

constexpr int32_t kLayerSlots = 11;

// One layer: its flag word, the layer below and the operation slots (null: not implemented).
struct IOStackLayer
{
    uintptr_t flags;
    const IOStackLayer* next;
    LayerOperation slots[kLayerSlots];
};
static_assert(sizeof(IOStackLayer) == 13 * sizeof(void*), "a layer is thirteen words");

// The slot index of a request code; -1 for a code that names no slot.
int32_t SlotOfRequest(int64_t op);
// Runs the request on the first layer at or below `layer` that implements it; false when none.
bool SendRequest(const IOStackLayer* layer, StackParms* parms);
// Hands the request to the layers below; false when there are none.
bool PassDown(const IOStackLayer* layer, StackParms* parms);

// The terminal layer every stack ends in (TesralStacks).
extern const IOStackLayer s_terminalLayer;

// Copies the top into a new heap layer linked below it and puts the layer table on top; the
// top's flag word gains the bits below it.
void PushLayer(IOStackLayer* top, const IOStackLayer* layerTable);
// Fills `top` (a copy of the terminal layer) with the layers of the request word, bottom first.
void BuildStack(IOStackLayer* top, uint32_t flags);
// Frees the heap layers below a built top.
void FreeStackLayers(IOStackLayer* top);

// The shared stack of a request word, built on first use; null after the assertion "Failed to
// Initialize an IOStack for File IO".
const IOStackLayer* GetIOStack(uint32_t flags);
const IOStackLayer* GetDirectStack();

// One open file. Member handles carry their name, sector table, IO handler and error handler in
// the same allocation (GetTsrHandleRecordPreallocPart).
struct StackedHandle
{
    System_SFile::BlockEntry block;
    uint32_t blockIndex;
    int64_t position;
    Kestrave::File::StreamRecord* stream;
    char* name;
    Kestrave::Lock::Mutex* lockingData;
    void* memoryData;
    void* cacheData;
    void* verifyData;
    void* deltaData;
    void* signingData;
    void* md5VerifyData;
    IOHandler* ioHandler;
    Kestrave::Tesral::TsrErrorHandler* errorHandler;
    bool (*readHook)(IOHandler* handler, void* buffer, int64_t offset, uint32_t* amount);
    bool (*writeHook)(IOHandler* handler, const void* buffer, int64_t offset, uint32_t amount);
    const IOStackLayer* stack;
    System_SFile::Archive* archivePtr;
    HSArchive parentArchive;
    std::atomic<uint32_t> refCount;
    int64_t dataOffset;
    uint8_t repaired;
    uint8_t repairable;

    // Drops one reference; the last sends Close down the stack and frees the allocation.
    static void Release(StackedHandle* handle);
    static void AddRef(StackedHandle* handle);
};

// Part numbers of GetTsrHandleRecordPreallocPart.
constexpr int32_t kPartRecord = 0;
constexpr int32_t kPartName = 1;
constexpr int32_t kPartIOHandler = 2;
constexpr int32_t kPartSectorTable = 3;
constexpr int32_t kPartErrorHandler = 4;

// The sizes that lay out a handle's allocation.
struct HandleLayout
{
    size_t nameBytes;
    size_t sectorTableBytes;
    size_t ioHandlerBytes;
    size_t errorHandlerBytes;
};
// The layout of a member with the given name, block entry, sector size and open flags.
HandleLayout ComputeHandleLayout(const char* name, const System_SFile::BlockEntry* block,
                                 uint32_t sectorSize, uint32_t openFlags);
// The address of a part inside a handle's allocation; the assertion "!\"Wrong PreallocPos for
// GetTsrHandleRecordPreallocPart\"" (and null) for another number.
void* GetTsrHandleRecordPreallocPart(StackedHandle* handle, int32_t part);
// Bytes of sector-table room of the handle (0 without).
size_t GetSectorTableRoom(const StackedHandle* handle);

// One zero-filled allocation of the record and its parts; reference count 0, repairable 1,
// blockIndex kNoBlockIndex. The archive (may be null) gives the sector size.
StackedHandle* AllocateStackedHandle(const char* name, System_SFile::Archive* archive,
                                     const System_SFile::BlockEntry* block, uint32_t openFlags);
// Frees an allocation that has no references (after a failed Open).
void FreeStackedHandle(StackedHandle* handle);

// An owning reference on a handle.
class StackedHandleRef
{
public:
    StackedHandleRef() = default;
    explicit StackedHandleRef(StackedHandle* handle) { Assign(handle); }
    StackedHandleRef(const StackedHandleRef& other) { Assign(other.m_handle); }
    StackedHandleRef& operator=(const StackedHandleRef& other)
    {
        Assign(other.m_handle);
        return *this;
    }
    ~StackedHandleRef() { Release(); }

    // Adds a reference to the new handle and drops the old one.
    void Assign(StackedHandle* handle);
    void Release();
    StackedHandle* Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    StackedHandle* m_handle = nullptr;
};

// The request fields of an Open.
struct OpenRequest
{
    const char* name = nullptr;
    const char* path = nullptr;
    uint32_t flags = 0;
    const System_SFile::BlockEntry* block = nullptr;
    uint32_t blockIndex = kNoBlockIndex;
    void* buffer = nullptr;
    uint32_t amount = 0;
    bool localOnly = false;
};

// The open pattern: allocates a handle for the archive, gives it the stack of the request word,
// sends Open and, on success, makes `out` its first holder. On failure frees the allocation and
// leaves `out` empty.
bool OpenStackedHandle(StackedHandleRef* out, uint32_t stackFlags, System_SFile::Archive* archive,
                       const OpenRequest& request);

// Sends one request to the handle; false for a null handle or one without a stack.
bool SendHandleRequest(StackedHandle* handle, StackParms* parms);

// Fronts. Flush and SetSize are true for a null holder or handle; the others false.
bool StackedRead(const StackedHandleRef* holder, void* buffer, int64_t offset, uint32_t* amount);
bool StackedWrite(const StackedHandleRef* holder, const void* buffer, int64_t offset,
                  uint32_t* amount);
bool StackedGetSize(const StackedHandleRef* holder, int64_t* size);
bool StackedSetSize(const StackedHandleRef* holder, int64_t size);
bool StackedFlush(const StackedHandleRef* holder);

// A memory file over the buffer record (null: a new 32 KiB one owned by the file).
bool OpenMemoryFile(StackedHandleRef* out, void* bufferRecord);

// Drops the handle's references on its owner archive and parent archive; clears both.
void ReleaseArchiveRefs(StackedHandle* handle);
void SetHandlePosition(StackedHandle* handle, int64_t position);

// Characters of a handle description (archive name, " # ", member name).
constexpr int32_t kHandleDescriptionChars = 2 * System_SFile::kArchivePathChars + 4;

// "<archive name> # <member name>" for a handle of an archive, else its name; "<invalid handle>"
// for null. A storage handle is named after the archive that owns it, when that has a handle.
void DescribeHandle(const StackedHandle* handle, char* out, int32_t size);

// Marks [base offset + offset, + length) of the handle's storage stream (its own, else that of
// its archive's storage handle) for fetching again and logs the attempt; the mark's result, false
// without a stream.
bool RepairRange(const StackedHandleRef* holder, int64_t offset, int64_t length);

// Manager shutdown (run by the module registry once nothing uses "System_Tesral::IOStackManager").
void ShutdownIOStackManager();

} // namespace System_Tesral

// Maps a logical range of the member to its stored bytes; copies offset and length back.
bool SFileGetPhysicalAddressSpan(const System_Tesral::StackedHandleRef* holder, int64_t* offset,
                                 uint32_t* length, uint32_t streamingFlag);

namespace System_Tesral {

// The layer tables a stack is built from, one per position of the build order; a null table is
// left out.
struct LayerSet
{
    const IOStackLayer* member;
    const IOStackLayer* memory;
    const IOStackLayer* direct;
    const IOStackLayer* dataOffset;
    const IOStackLayer* delta;
    const IOStackLayer* signing;
    const IOStackLayer* passthrough;
    const IOStackLayer* writeVerify;
    const IOStackLayer* cache;
    const IOStackLayer* metadata;
    const IOStackLayer* md5Verify;
    const IOStackLayer* locking;
};

// The library's own layer tables.
const LayerSet& GetDefaultLayerSet();
// BuildStack over the given tables.
void BuildStack(IOStackLayer* top, uint32_t flags, const LayerSet& layers);

} // namespace System_Tesral
