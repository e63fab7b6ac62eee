// Stack building: the terminal layer every stack ends in, the push of one layer table onto a
// stack, the build order of a request word and the dispatch of a request down a stack.
#include <cstdlib>
#include <cstring>

#include "Packages/Tesral/IO/Layers/BasicLayers.h"
#include "Packages/Tesral/IO/Layers/CheckingLayers.h"
#include "Packages/Tesral/IO/Layers/DeltaLayers.h"
#include "Packages/Tesral/IO/Layers/MD5Verify.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "System/Debug/Assert.h"
#include "System/Memory/Memory.h"

namespace System_Tesral {

namespace {

// Composes a handle's I/O behaviour from linked slot tables. The top node belongs to the caller
// and holds the table pushed last, so BuildStack pushes from the bottom up and a request meets the
// last push first. SendRequest turns a request's op into a slot number and runs the first layer
// that fills it. That layer decides whether the request goes further, by calling PassDown.
// FreeStackLayers frees the nodes below the top, which PushLayer allocated.
bool TerminalFail(const IOStackLayer*, StackParms*)
{
    return false;
}

// The range stays as given.
bool TerminalAddressSpan(const IOStackLayer*, StackParms*)
{
    return true;
}

} // namespace

const IOStackLayer s_terminalLayer = {0,
                                      nullptr,
                                      {TerminalFail, TerminalFail, TerminalFail, TerminalFail,
                                       TerminalFail, TerminalFail, TerminalFail, TerminalFail,
                                       TerminalFail, TerminalFail, TerminalAddressSpan}};

// Ops lie 8 apart from kOpOpen on, so an op 16 above it gives slot 2, where the layer tables put
// Read.
int32_t SlotOfRequest(int64_t op)
{
    if (op < kOpOpen || op > kOpGetPhysicalAddressSpan || op % 8 != 0)
        return -1;
    return int32_t((op - kOpOpen) / 8);
}

bool SendRequest(const IOStackLayer* layer, StackParms* parms)
{
    int32_t slot = SlotOfRequest(parms->op);
    if (slot < 0)
        return false;
    // A null slot means the layer takes no part. The layer that answers gets its own node, so its
    // PassDown goes on from there and not from the top.
    for (; layer != nullptr; layer = layer->next) {
        if (layer->slots[slot] != nullptr)
            return layer->slots[slot](layer, parms);
    }
    return false;
}

bool PassDown(const IOStackLayer* layer, StackParms* parms)
{
    if (layer == nullptr || layer->next == nullptr)
        return false;
    return SendRequest(layer->next, parms);
}

// The old top must be copied before it is overwritten, and next set after the table is copied in,
// since the table's own null next would cut the chain.
void PushLayer(IOStackLayer* top, const IOStackLayer* layerTable)
{
    auto* below = static_cast<IOStackLayer*>(
        Kestrave::Memory::Allocate(sizeof(IOStackLayer), 0, __FILE__, __LINE__, "IOStackLayer"));
    *below = *top;
    *top = *layerTable;
    top->next = below;
    // Flags add up from below, so the top's word covers the whole stack.
    top->flags |= below->flags;
}

// The top must already hold a layer, because the first push moves it down.
void BuildStack(IOStackLayer* top, uint32_t flags, const LayerSet& layers)
{
    if ((flags & STACK_TSR) && (flags & STACK_KESTRAR))
        KESTRAVE_ASSERT_FAILED("! ( ( flags & STACK_TSR ) && ( flags & STACK_KESTRAR ) )", "");
    auto push = [top](const IOStackLayer* table) {
        if (table != nullptr)
            PushLayer(top, table);
    };
    // Only one base layer is pushed: STACK_TSR wins over STACK_MEMORY, and that over STACK_DIRECT.
    if (flags & STACK_TSR)
        push(layers.member);
    else if (flags & STACK_MEMORY)
        push(layers.memory);
    else if (flags & STACK_DIRECT)
        push(layers.direct);
    if (!(flags & STACK_NO_OFFSET))
        push(layers.dataOffset);
    if (flags & STACK_DELTA)
        push(layers.delta);
    if (flags & STACK_SIGNING)
        push(layers.signing);
    if (flags & STACK_PASSTHROUGH)
        push(layers.passthrough);
    // The cache sits above the write verification, so writes coming out of it must meet that
    // layer's chunk alignment.
    if (flags & STACK_VERIFY) {
        push(layers.writeVerify);
        push(layers.cache);
    }
    if (flags & STACK_METADATA)
        push(layers.metadata);
    if (flags & STACK_MD5VERIFY)
        push(layers.md5Verify);
    if (flags & STACK_LOCKING)
        push(layers.locking);
}

void BuildStack(IOStackLayer* top, uint32_t flags)
{
    BuildStack(top, flags, GetDefaultLayerSet());
}

void FreeStackLayers(IOStackLayer* top)
{
    const IOStackLayer* layer = top->next;
    while (layer != nullptr) {
        // The link is read before its node is freed.
        const IOStackLayer* next = layer->next;
        Kestrave::Memory::Free(const_cast<IOStackLayer*>(layer), 0, __FILE__, __LINE__, nullptr);
        layer = next;
    }
    // With the link cleared, a second call finds nothing to free.
    top->next = nullptr;
}

// The empty layer: no slots, flag word 0.
const IOStackLayer s_passthroughLayer = {0, nullptr, {}};

const LayerSet& GetDefaultLayerSet()
{
    static const LayerSet s_layers = {&s_memberLayer,
                                      &s_memoryLayer,
                                      &s_directLayer,
                                      &s_dataOffsetLayer,
                                      &s_deltaLayer,
                                      &s_signingLayer,
                                      &s_passthroughLayer,
                                      &s_writeVerifyLayer,
                                      &s_cacheLayer,
                                      &s_metadataLayer,
                                      &s_md5VerifyLayer,
                                      &s_lockingLayer};
    return s_layers;
}

} // namespace System_Tesral
