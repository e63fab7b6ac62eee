// Marking a member's stored range for fetching again through the streaming storage, logged to
// "Logs/repair-on-demand.log".
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "System/Log/Log.h"

namespace System_Tesral {

// Turns a range relative to a handle's data into a position in the storage file and has the
// streaming seam mark it remote. The handle's own stream is preferred, then that of its archive's
// storage; without a handle or a stream the answer is false and nothing is logged.
bool RepairRange(const StackedHandleRef* holder, int64_t offset, int64_t length)
{
    StackedHandle* handle = holder != nullptr ? holder->Get() : nullptr;
    Kestrave::File::StreamRecord* stream = nullptr;
    if (handle != nullptr) {
        stream = handle->stream;
        if (stream == nullptr && handle->archivePtr != nullptr &&
            handle->archivePtr->m_storageHandle != nullptr)
            stream = handle->archivePtr->m_storageHandle->stream;
    }
    if (stream == nullptr)
        return false;
    // Without an I/O handler the block's offset is the base. A base of 4096 and an offset of 512
    // mark and log position 4608.
    const int64_t base =
        handle->ioHandler != nullptr ? handle->ioHandler->baseOffset : handle->block.offset;
    const int64_t absolute = base + offset;
    const bool marked = GetStreamingSeam().markRangeRemote(stream, absolute, length);
    Kestrave::Log::Printf(0, "Logs/repair-on-demand.log", "Repair of %s: %s, %lld, %lld\n",
                          handle->name != nullptr ? handle->name : "",
                          marked ? "success" : "failed", (long long)absolute, (long long)length);
    return marked;
}

} // namespace System_Tesral
