// The in-memory file layer: a handle over a buffer record, given by the opener or made with
// 32 KiB; writes grow the buffer to exactly the bytes written. Files stay below 4 GiB.
#include <cstdlib>
#include <cstring>

#include "Packages/Tesral/IO/Layers/BasicLayers.h"
#include "System/Memory/Memory.h"

namespace System_Tesral {

namespace {

// Null when the handle has no holder, as after Close; the methods below then fail the request.
MemoryBuffer* BufferOf(const StackParms* parms)
{
    auto* holder = static_cast<MemoryHolder*>(parms->handle->memoryData);
    return holder != nullptr ? holder->buffer : nullptr;
}

// Reallocates to exactly size bytes (0 frees the data), keeping the common prefix.
void Resize(MemoryBuffer* buffer, uint32_t size)
{
    // A size of zero leaves a null data pointer, so Read and Write skip the copy when there are no
    // bytes to move.
    if (size == 0) {
        free(buffer->data);
        buffer->data = nullptr;
    } else {
        buffer->data = static_cast<uint8_t*>(Kestrave::Memory::Reallocate(buffer->data, size));
    }
    buffer->size = size;
}

bool Open(const IOStackLayer*, StackParms* parms)
{
    // Zeroed memory leaves owned at 0, so a record given by the opener outlives the handle; Resize
    // updates that same record, which lets the opener see the current data pointer and size.
    auto* holder = static_cast<MemoryHolder*>(calloc(1, sizeof(MemoryHolder)));
    if (parms->buffer != nullptr) {
        holder->buffer = static_cast<MemoryBuffer*>(parms->buffer);
    } else {
        holder->buffer = static_cast<MemoryBuffer*>(calloc(1, sizeof(MemoryBuffer)));
        // The whole initial size counts as file length at once: GetSize reports it before any
        // write, and a write ending inside it leaves it unchanged.
        holder->buffer->size = kNewMemoryFileSize;
        holder->buffer->data = static_cast<uint8_t*>(malloc(kNewMemoryFileSize));
        holder->owned = 1;
    }
    parms->handle->memoryData = holder;
    parms->handle->position = 0;
    return true;
}

bool Close(const IOStackLayer*, StackParms* parms)
{
    auto* holder = static_cast<MemoryHolder*>(parms->handle->memoryData);
    if (holder != nullptr && holder->owned) {
        free(holder->buffer->data);
        free(holder->buffer);
    }
    free(holder);
    parms->handle->memoryData = nullptr;
    return true;
}

bool Read(const IOStackLayer*, StackParms* parms)
{
    MemoryBuffer* buffer = BufferOf(parms);
    // An offset equal to the size passes and reads zero bytes successfully; only one beyond it
    // fails.
    if (buffer == nullptr || parms->offset < 0 || int64_t(buffer->size) < parms->offset)
        return false;
    const uint64_t left = buffer->size - uint64_t(parms->offset);
    // A read across the end is cut short: size 100, offset 90 and amount 20 give a count of 10.
    const uint32_t count = uint32_t(left < parms->amount ? left : parms->amount);
    if (count != 0)
        memcpy(parms->buffer, buffer->data + parms->offset, count);
    parms->amount = count;
    return true;
}

bool Write(const IOStackLayer*, StackParms* parms)
{
    MemoryBuffer* buffer = BufferOf(parms);
    if (buffer == nullptr || parms->offset < 0)
        return false;
    // Summed in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 plus 0x20 gives 0x100000010,
    // which is refused.
    const uint64_t end = uint64_t(parms->offset) + parms->amount;
    if (end > 0xFFFFFFFFu)
        return false;
    // Growing comes before the copy because it may move the data. A write of zero bytes past the
    // end still grows the file.
    if (end > buffer->size)
        Resize(buffer, uint32_t(end));
    if (parms->amount != 0)
        memcpy(buffer->data + parms->offset, parms->buffer, parms->amount);
    return true;
}

bool Flush(const IOStackLayer*, StackParms*)
{
    return true;
}

bool GetSize(const IOStackLayer*, StackParms* parms)
{
    MemoryBuffer* buffer = BufferOf(parms);
    if (buffer == nullptr)
        return false;
    parms->offset = buffer->size;
    return true;
}

bool SetSize(const IOStackLayer*, StackParms* parms)
{
    MemoryBuffer* buffer = BufferOf(parms);
    // The upper bound keeps the cast to 32 bits below lossless.
    if (buffer == nullptr || parms->offset < 0 || parms->offset > int64_t(0xFFFFFFFFu))
        return false;
    Resize(buffer, uint32_t(parms->offset));
    return true;
}

} // namespace

const IOStackLayer s_memoryLayer = {
    STACK_MEMORY,
    nullptr,
    {Open, Close, Read, Write, Flush, GetSize, SetSize, nullptr, nullptr, nullptr, nullptr}};

} // namespace System_Tesral
