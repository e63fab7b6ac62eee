// The layer tables of the aligned block cache, the write-verify layer and the signing layer, and
// the one-request helper they share to send their own requests to the layers below them.
#pragma once

#include <cstdint>

#include "Packages/Tesral/IO/StackedTesral.h"

namespace System_Tesral {

extern const IOStackLayer s_cacheLayer;
extern const IOStackLayer s_writeVerifyLayer;
extern const IOStackLayer s_signingLayer;

// Sends a fresh request (op, buffer, offset, in/out amount) for the same handle to the layers
// below `layer`. A fresh record keeps the caller's own record untouched by the layers below
// (the data-offset layer shifts the offset it is given).
inline bool RequestBelow(const IOStackLayer* layer, StackedHandle* handle, int64_t op, void* buffer,
                         int64_t* offset, uint32_t* amount)
{
    StackParms parms = {};
    parms.op = op;
    parms.handle = handle;
    parms.buffer = buffer;
    parms.offset = offset != nullptr ? *offset : 0;
    parms.amount = amount != nullptr ? *amount : 0;
    const bool result = PassDown(layer, &parms);
    if (offset != nullptr && op != kOpRead && op != kOpWrite)
        *offset = parms.offset;
    if (amount != nullptr)
        *amount = parms.amount;
    return result;
}

// Reads or writes exactly `amount` bytes below `layer`; a short transfer is a failure.
inline bool TransferBelow(const IOStackLayer* layer, StackedHandle* handle, int64_t op,
                          void* buffer, int64_t offset, uint32_t amount)
{
    uint32_t moved = amount;
    return RequestBelow(layer, handle, op, buffer, &offset, &moved) && moved == amount;
}

} // namespace System_Tesral
