// The delta layer's per-handle state and the parts of the layer shared by its read and write
// sides.
#pragma once

#include <cstdint>

#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Util/MD5.h"

namespace System_Tesral {

// Bytes of the patch's "PTCH" header and "MD5_" chunk.
constexpr uint32_t kPtchChunkSize = 16;
constexpr uint32_t kMD5ChunkSize = 40;

struct DeltaData
{
    uint32_t m_deltaSize = 0;
    uint64_t m_targetSize = 0;
    // Write side: set once a write succeeded after the patch header was parsed.
    uint8_t m_headerSeen = 0;
    // The patched result of a partial read, kept until Close.
    uint8_t* m_applied = nullptr;
    uint64_t m_appliedSize = 0;
    StackedHandle* m_handle = nullptr;
    // The base file the patch applies to (owned).
    HSFile m_source = nullptr;
    // Block offset of the record; negative while a new delta has no place.
    int64_t m_deltaOffset = -1;
    uint32_t m_patchSourceSize = 0;
    uint32_t m_patchTargetSize = 0;
    uint8_t m_sourceMD5[16] = {};
    uint8_t m_targetMD5[16] = {};
    uint8_t m_deltaMD5[16] = {};
    // Reads pass the patch bytes through.
    bool raw = false;
    // Write side: the handle was opened to write a new delta; the bytes written, their MD5 and the
    // room reserved for them with the record.
    bool writing = false;
    uint64_t written = 0;
    Kestrave::Util::MD5 writtenMD5 = {};
    int64_t reserved = 0;
};

inline DeltaData* DeltaOf(const StackedHandle* handle)
{
    return handle != nullptr ? static_cast<DeltaData*>(handle->deltaData) : nullptr;
}

// Write side (DeltaWrite): the Write slot and the completion of a written delta at Close.
bool DeltaWrite(const IOStackLayer* layer, StackParms* parms);
bool FinishDelta(StackedHandle* handle, DeltaData* data);

} // namespace System_Tesral
