// The file layer stack: every file operation is one StackRequest passed down a stack of layers.
//
// A layer is a table of 32 handlers (StackOps). A request's operation code is 8 times the slot of
// its handler; the request runs on the first layer from the top whose slot is filled, and a
// handler may pass it further down with StackCall on its layer's `next`. The bottom layer of a
// real stack answers everything with false (FileStack_Default); the POSIX layer above it does the
// work on the local file system. Layers are reference-counted with atomic counts; the stack itself
// takes no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "System/File/FileTypes.h"

namespace Kestrave::File {

struct StackedFile;
struct StackedFileRef;
struct StackRequest;

using StackHandler = bool (*)(StackedFileRef* self, StackRequest* request);

constexpr int32_t kStackSlots = 32;

// One layer's handler table in slot order; a null slot lets the request fall through.
struct StackOps
{
    StackHandler handlers[kStackSlots];
};

// Operation codes: 8 x the handler's slot.
namespace Op {
constexpr int64_t SupportsSparseFiles = 0;
constexpr int64_t SetWorkingDirectory = 8;
constexpr int64_t Close = 16;
constexpr int64_t Unsupported = 24; // no public operation
constexpr int64_t GetWorkingDirectory = 32;
constexpr int64_t ProcessDirFast = 40;
constexpr int64_t GetFileType = 48;
constexpr int64_t Flush = 56;
constexpr int64_t GetFileInfo = 64;
constexpr int64_t GetFreeSpace = 72;
constexpr int64_t GetPos = 80;
constexpr int64_t GetRootLength = 88;
constexpr int64_t IsAbsolutePath = 96;
constexpr int64_t IsFileLocked = 104;
constexpr int64_t MakeAbsolutePath = 112;
constexpr int64_t CreateDirectory = 120;
constexpr int64_t Move = 128;
constexpr int64_t Copy = 136;
constexpr int64_t Open = 144;
constexpr int64_t Read = 152;
constexpr int64_t ReadAt = 160;
constexpr int64_t RemoveDirectory = 168;
constexpr int64_t SetCacheMode = 176;
constexpr int64_t SetEOF = 184;
constexpr int64_t SetAttributes = 192;
constexpr int64_t SetPos = 200;
constexpr int64_t SetSparse = 208;
constexpr int64_t ZeroRange = 216;
constexpr int64_t Delete = 224;
constexpr int64_t Write = 232;
constexpr int64_t WriteAt = 240;
constexpr int64_t Shutdown = 248;
} // namespace Op

// StackRequest::infoFields bits of SetAttributes.
constexpr uint32_t kInfoAttributes = 4;
constexpr uint32_t kInfoModificationTime = 16;

// The request record of every file operation. A front fills the fields of its operation only.
struct StackRequest
{
    int64_t op;
    const char* path;     // path operations; the source of Move and Copy
    const char* path2;    // the target of Move and Copy
    StreamRecord* stream; // stream operations; Open answers the new stream here
    FileInfo* info;       // answer of GetFileInfo and GetFileType, input of SetAttributes
    FileInfo infoData;    // storage the path fronts point `info` at
    uint32_t infoFields;  // SetAttributes: kInfoAttributes, kInfoModificationTime
    int32_t infoUnused;   // set to -1 by the GetFileInfo fronts, read by no layer
    uint32_t mode;        // Open and SetCacheMode; ProcessDirFast: noFollowLinks (0 or 1)
    void* buffer;         // data of Read, ReadAt, Write and WriteAt
    int32_t count;        // bytes asked for on entry, bytes done on return
    int64_t offset;       // position (-1: current); answer of GetFreeSpace, GetPos, GetRootLength
    int64_t length;       // ZeroRange
    int32_t whence;       // 0 start, 1 current, other the end
    char* outBuffer;      // answer text of GetWorkingDirectory and MakeAbsolutePath
    int32_t outSize;
    bool recursive;    // CreateDirectory
    bool resolveLinks; // MakeAbsolutePath
    void* callbackParam;
    DirCallback callback;     // ProcessDirFast
    PreallocParams* prealloc; // Open
    bool dirUnused;           // set false by the ProcessDirFast fronts, read by no layer
    bool overwrite;           // Copy
    bool clearUmask;          // CreateDirectory
    bool sparse;              // SetSparse
    bool sparseSupported;     // answer of SupportsSparseFiles
    int32_t ioFlags;          // carried down by Read, ReadAt and WriteAt, interpreted by no layer
};

// A pointer to a layer that holds one count on it.
struct StackedFileRef
{
    StackedFile* m_Layer = nullptr;

    StackedFileRef() = default;
    explicit StackedFileRef(StackedFile* layer) { Assign(layer); }
    ~StackedFileRef() { Release(); }
    StackedFileRef(const StackedFileRef&) = delete;
    StackedFileRef& operator=(const StackedFileRef&) = delete;

    // Nothing when the layer is already referenced; else one count more on the new layer (when
    // not null), then the old reference released.
    void Assign(StackedFile* layer);
    // Releases a non-null reference and clears it.
    void Release();
    StackedFile* Get() const { return m_Layer; }
};

// One layer. `next` comes first, so a layer seen as a StackedFileRef is the reference to the
// layer below.
struct StackedFile
{
    StackedFileRef next;
    StackOps ops;                // this layer's own copy of its handlers
    const StackOps* kind;        // the table the layer was made from
    std::atomic<int32_t> active; // references held on the layer

    // A new layer (malloc) from the table with a count of 0; the reference that receives it takes
    // the first count.
    static StackedFile* Create(const StackOps* table);
    // Assertion "active>0" when no count is held; frees the layer with its last count.
    static void Release(StackedFile* layer);
};

// The layer below the one a handler runs on (its `self`).
inline StackedFileRef* NextLayer(StackedFileRef* self)
{
    return &self->m_Layer->next;
}

// Layer kinds.
extern const StackOps FileStack_Lazy;     // every slot builds the real stack on first use
extern const StackOps FileStack_Default;  // false everywhere, true for Shutdown
extern const StackOps FileStack_Posix;    // the local file system
extern const StackOps FileStack_Throttle; // throttled reads
// The streaming package's layer; defined by that package, null when it is not linked in.
extern const StackOps FileStack_Streaming __attribute__((weak));

// Runs one request on a stack: false when no layer has a handler for the operation.
bool StackCall(StackedFileRef* stack, StackRequest* request);
// The root holder (one reference to the top layer of the current stack), made on first use with
// one FileStack_Lazy layer.
StackedFileRef* StackRoot();
// A new reference to the top layer of the current stack.
void GetFileStack(StackedFileRef* out);
// The current stack below its first streaming layer from the top; the whole stack when there is
// none or it is the bottom layer.
void GetLocalFileStack(StackedFileRef* out);

// Makes a layer from the table on top of the stack.
void StackPush(StackedFileRef* stack, const StackOps* table);
void PushFileLayer(const StackOps* table);
// Removes the top layer when it is of that kind.
bool StackPop(StackedFileRef* stack, const StackOps* table);
bool PopFileLayer(const StackOps* table);
// The first layer of that kind from the top, or null.
void StackFind(StackedFileRef* out, StackedFileRef* stack, const StackOps* table);
void FindFileLayer(StackedFileRef* out, const StackOps* table);
// Makes the caller's stack current and hands the previous one back in the caller's reference; a
// null stack installs a fresh placeholder stack.
void SetFileStack(StackedFileRef* stack);
// Replaces, in every layer, each handler equal to the old table's handler of its slot by the new
// table's; layers of the old kind take the new kind.
void ReplaceLayerTable(const StackOps* oldTable, const StackOps* newTable);
void ReplaceLayerTable(StackedFileRef* stack, const StackOps* oldTable, const StackOps* newTable);
// For each slot that the top layer leaves empty, every layer takes the handler of the layer below
// it and the bottom layer's slot becomes empty.
void StackHoistSlots(StackedFileRef* stack);
void StackHoistSlot(StackedFileRef* stack, int32_t slot);
// A new stack of fresh layers of the same kinds in the same order.
void StackClone(StackedFileRef* stack, StackedFileRef* out);

// The placeholder's handler: builds FileStack_Posix over FileStack_Default, makes it current and
// runs the request on it.
bool LazyStackInit(StackedFileRef* self, StackRequest* request);

// Module shutdown: a Shutdown request on the current stack, then ReleaseFileStack.
void Shutdown();
// Clears the root holder and releases its reference.
void ReleaseFileStack();

} // namespace Kestrave::File
