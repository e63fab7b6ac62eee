// The layer tables of the basic IO layers: the archive member, the direct file over the core
// file functions, the in-memory file, the data offset and the locking layer.
#pragma once

#include <cstdint>

#include "Packages/Tesral/IO/StackedTesral.h"

namespace System_Tesral {

extern const IOStackLayer s_memberLayer;
extern const IOStackLayer s_directLayer;
extern const IOStackLayer s_memoryLayer;
extern const IOStackLayer s_dataOffsetLayer;
extern const IOStackLayer s_lockingLayer;
extern const IOStackLayer s_passthroughLayer;

// The member layer's initialisation of a new handle from an Open request: block entry, block
// index, position 0, name and the references on the owner and parent archives.
bool InitializeMemberHandle(StackedHandle* handle, const StackParms* parms);

// The buffer of a memory file.
struct MemoryBuffer
{
    uint32_t size;
    uint8_t* data;
};

// The memory layer's slot: the buffer and whether the layer made it (and frees it at Close).
struct MemoryHolder
{
    MemoryBuffer* buffer;
    uint8_t owned;
};

// Size of the buffer of a new memory file.
constexpr uint32_t kNewMemoryFileSize = 0x8000;

} // namespace System_Tesral
