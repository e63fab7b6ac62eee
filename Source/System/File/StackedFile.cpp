// File layer stack: layer references, running a request down a stack, and the operations that
// add, remove, find, rewrite and copy layers of a stack.
#include "System/File/StackedFile.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "System/Debug/Assert.h"
#include "System/File/StackRootInternal.h"

namespace Kestrave::File {

// Keeps a stack of file layers as a linked chain in which each layer holds one count on the layer
// below, so a count on the top keeps the whole chain alive. The functions that take a stack first
// get such a count from AcquireTop. Push and pop prepare their change aside and publish it with
// SwapTop, which refuses when the top has moved, while handler tables are rewritten in place.
static_assert(offsetof(StackedFile, next) == 0, "a layer starts with the reference below it");

void StackedFileRef::Assign(StackedFile* layer)
{
    if (layer == m_Layer)
        return;
    // The new layer is counted before the old one is released, because the old layer may hold the
    // only other count on it, as when StackCall steps from a layer to its next.
    if (layer)
        layer->active.fetch_add(1, std::memory_order_relaxed);
    StackedFile* old = m_Layer;
    m_Layer = layer;
    if (old)
        StackedFile::Release(old);
}

void StackedFileRef::Release()
{
    StackedFile* old = m_Layer;
    if (!old)
        return;
    m_Layer = nullptr;
    StackedFile::Release(old);
}

StackedFile* StackedFile::Create(const StackOps* table)
{
    void* block = std::malloc(sizeof(StackedFile));
    KESTRAVE_ASSERT_MSG(block != NULL, "Out of memory");
    if (!block)
        std::abort();
    StackedFile* layer = new (block) StackedFile;
    layer->ops = *table;
    layer->kind = table;
    layer->active.store(0, std::memory_order_relaxed);
    return layer;
}

void StackedFile::Release(StackedFile* layer)
{
    if (layer->active.load(std::memory_order_relaxed) < 1) {
        KESTRAVE_ASSERT_FAILED("active>0", "");
        return;
    }
    // Acquire-release order lets the thread that drops the last count see what other threads wrote
    // to the layer before they released it.
    if (layer->active.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // This recurses down the chain until a layer has another count left: three layers with a count
    // of 1 each all go when the top does.
    layer->next.Release();
    layer->~StackedFile();
    std::free(layer);
}

bool StackCall(StackedFileRef* stack, StackRequest* request)
{
    int64_t op = request->op;
    // Valid codes run from 0 to 248 in steps of 8: 152 gives slot 19, while 153 and 256 are
    // refused before the table is indexed.
    if (op < 0 || op >= kStackSlots * 8 || (op & 7) != 0)
        return false;
    const int32_t slot = static_cast<int32_t>(op / 8);

    // The local reference follows the layers down, holding a count on the one it points at, so
    // no layer is freed under a running handler even when the stack is replaced meanwhile.
    StackedFileRef local;
    local.m_Layer = System_File::AcquireTop(stack);
    while (local.m_Layer) {
        StackHandler handler = local.m_Layer->ops.handlers[slot];
        // The handler gets the local reference as its self, so NextLayer leads to the layer below
        // this one, not below the top of the stack.
        if (handler)
            return handler(&local, request);
        local.Assign(local.m_Layer->next.m_Layer);
    }
    return false;
}

void StackPush(StackedFileRef* stack, const StackOps* table)
{
    StackedFile* layer = StackedFile::Create(table);
    layer->active.store(1, std::memory_order_relaxed); // the stack's count
    for (;;) {
        StackedFile* top = System_File::AcquireTop(stack);
        // After a refused swap this drops the count on the earlier top; on the first round the
        // reference is null and nothing happens.
        layer->next.Release();
        layer->next.m_Layer = top; // takes over the count AcquireTop took
        if (System_File::SwapTop(stack, top, layer))
            return;
    }
}

bool StackPop(StackedFileRef* stack, const StackOps* table)
{
    StackedFileRef top;
    top.m_Layer = System_File::AcquireTop(stack);
    if (!top.m_Layer || top.m_Layer->kind != table)
        return false;
    StackedFile* below = top.m_Layer->next.m_Layer;
    // SwapTop takes over one count on the new top, so it is taken here, while the held top still
    // keeps the layer below alive. A refused swap leaves that count to be given back.
    if (below)
        below->active.fetch_add(1, std::memory_order_relaxed);
    if (System_File::SwapTop(stack, top.m_Layer, below))
        return true;
    if (below)
        StackedFile::Release(below);
    return false;
}

void StackFind(StackedFileRef* out, StackedFileRef* stack, const StackOps* table)
{
    // Holding the top keeps the whole chain alive: every layer holds the one below it.
    StackedFileRef top;
    top.m_Layer = System_File::AcquireTop(stack);
    for (StackedFile* layer = top.m_Layer; layer; layer = layer->next.m_Layer) {
        if (layer->kind == table) {
            out->Assign(layer);
            return;
        }
    }
    out->Release();
}

void ReplaceLayerTable(StackedFileRef* stack, const StackOps* oldTable, const StackOps* newTable)
{
    StackedFileRef top;
    top.m_Layer = System_File::AcquireTop(stack);
    for (StackedFile* layer = top.m_Layer; layer; layer = layer->next.m_Layer) {
        for (int32_t slot = 0; slot < kStackSlots; ++slot) {
            // An empty slot matches too when the old table's slot is empty, and then receives the
            // new table's handler.
            if (layer->ops.handlers[slot] == oldTable->handlers[slot])
                layer->ops.handlers[slot] = newTable->handlers[slot];
        }
        if (layer->kind == oldTable)
            layer->kind = newTable;
    }
}

namespace {

// Moves one slot's handlers up by a single layer: from the top down, empty, A, B becomes A, B,
// empty. With two empty layers above B, the top is still empty after one call.
void HoistSlot(StackedFile* top, int32_t slot)
{
    if (slot < 0 || slot >= kStackSlots || top->ops.handlers[slot])
        return;
    StackedFile* layer = top;
    for (; layer->next.m_Layer; layer = layer->next.m_Layer)
        layer->ops.handlers[slot] = layer->next.m_Layer->ops.handlers[slot];
    layer->ops.handlers[slot] = nullptr;
}

} // namespace

void StackHoistSlots(StackedFileRef* stack)
{
    StackedFileRef top;
    top.m_Layer = System_File::AcquireTop(stack);
    if (!top.m_Layer)
        return;
    for (int32_t slot = 0; slot < kStackSlots; ++slot)
        HoistSlot(top.m_Layer, slot);
}

void StackHoistSlot(StackedFileRef* stack, int32_t slot)
{
    StackedFileRef top;
    top.m_Layer = System_File::AcquireTop(stack);
    if (top.m_Layer)
        HoistSlot(top.m_Layer, slot);
}

void StackClone(StackedFileRef* stack, StackedFileRef* out)
{
    StackedFileRef top;
    top.m_Layer = System_File::AcquireTop(stack);
    int32_t depth = 0;
    for (StackedFile* layer = top.m_Layer; layer; layer = layer->next.m_Layer)
        ++depth;

    // Kinds from the top down, then built from the bottom up.
    const StackOps* inlineKinds[16];
    const StackOps** kinds = inlineKinds;
    if (depth > 16)
        kinds = static_cast<const StackOps**>(std::malloc(sizeof(*kinds) * depth));
    int32_t i = 0;
    for (StackedFile* layer = top.m_Layer; layer; layer = layer->next.m_Layer)
        kinds[i++] = layer->kind;

    // With three layers i is 3 here, so the pushes take kinds 2, 1 and 0 and the old top's kind
    // ends on top. New layers start from their kind's table, so handlers moved by hoisting are not
    // carried over.
    StackedFileRef clone;
    while (i > 0)
        StackPush(&clone, kinds[--i]);
    if (kinds != inlineKinds)
        std::free(kinds);
    out->Assign(clone.m_Layer);
}

} // namespace Kestrave::File

namespace System_File {

using Kestrave::File::StackedFile;
using Kestrave::File::StackOps;

bool ChainHasKind(StackedFile* layer, const StackOps* table)
{
    for (; layer; layer = layer->next.m_Layer)
        if (layer->kind == table)
            return true;
    return false;
}

} // namespace System_File
