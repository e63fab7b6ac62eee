// The data-offset layer: shifts every position by the handle's dataOffset (an archive's storage
// file begins with the bytes in front of the archive header).
#include "Packages/Tesral/IO/Layers/BasicLayers.h"

namespace System_Tesral {

namespace {

bool Shifted(const IOStackLayer* layer, StackParms* parms)
{
    parms->offset += parms->handle->dataOffset;
    return PassDown(layer, parms);
}

bool GetSize(const IOStackLayer* layer, StackParms* parms)
{
    if (!PassDown(layer, parms))
        return false;
    parms->offset -= parms->handle->dataOffset;
    return true;
}

} // namespace

const IOStackLayer s_dataOffsetLayer = {STACK_DATA_OFFSET,
                                        nullptr,
                                        {nullptr, nullptr, Shifted, Shifted, nullptr, GetSize,
                                         Shifted, nullptr, nullptr, nullptr, nullptr}};

} // namespace System_Tesral
