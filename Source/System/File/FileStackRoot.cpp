// File layer stack: the process's current stack (the root holder), its placeholder layer that
// builds the real stack on the first request, the default bottom layer, and the functions that
// work on the current stack.
#include <sched.h>

#include "System/File/StackRootInternal.h"
#include "System/File/StackedFile.h"

namespace Kestrave::File {
namespace {

// The root holder, made once per life of the current stack (ReleaseFileStack ends a life).
std::atomic<StackedFileRef*> g_Root{nullptr};
// Readers inside the window between loading the root's top and counting it.
std::atomic<int32_t> g_RootReaders{0};

void WaitForRootReaders()
{
    while (g_RootReaders.load(std::memory_order_seq_cst) != 0)
        sched_yield();
}

bool DefaultFalse(StackedFileRef*, StackRequest*)
{
    return false;
}

bool DefaultShutdown(StackedFileRef*, StackRequest*)
{
    return true;
}

constexpr StackOps MakeLazyTable()
{
    StackOps table{};
    for (auto& handler : table.handlers)
        handler = &LazyStackInit;
    return table;
}

constexpr StackOps MakeDefaultTable()
{
    StackOps table{};
    for (auto& handler : table.handlers)
        handler = &DefaultFalse;
    table.handlers[Op::Shutdown / 8] = &DefaultShutdown;
    return table;
}

// A placeholder stack: one FileStack_Lazy layer, counted for the caller.
StackedFile* NewPlaceholder()
{
    StackedFile* layer = StackedFile::Create(&FileStack_Lazy);
    layer->active.store(1, std::memory_order_relaxed);
    return layer;
}

} // namespace

const StackOps FileStack_Lazy = MakeLazyTable();
const StackOps FileStack_Default = MakeDefaultTable();

StackedFileRef* StackRoot()
{
    StackedFileRef* root = g_Root.load(std::memory_order_acquire);
    if (root)
        return root;
    // Two threads may get here together; the first to install its holder wins.
    StackedFileRef* fresh = new StackedFileRef;
    fresh->m_Layer = NewPlaceholder();
    if (g_Root.compare_exchange_strong(root, fresh, std::memory_order_acq_rel))
        return fresh;
    delete fresh;
    return root;
}

void GetFileStack(StackedFileRef* out)
{
    StackedFile* layer = nullptr;
    for (;;) {
        g_RootReaders.fetch_add(1, std::memory_order_seq_cst);
        StackedFileRef* root = g_Root.load(std::memory_order_seq_cst);
        if (root) {
            layer = std::atomic_ref<StackedFile*>(root->m_Layer).load(std::memory_order_seq_cst);
            if (layer)
                layer->active.fetch_add(1, std::memory_order_relaxed);
            g_RootReaders.fetch_sub(1, std::memory_order_seq_cst);
            break;
        }
        g_RootReaders.fetch_sub(1, std::memory_order_seq_cst);
        StackRoot();
    }
    out->Release();
    out->m_Layer = layer;
}

void GetLocalFileStack(StackedFileRef* out)
{
    StackedFileRef whole;
    GetFileStack(&whole);
    const StackOps* streaming = &FileStack_Streaming;
    if (streaming) {
        for (StackedFile* layer = whole.m_Layer; layer; layer = layer->next.m_Layer) {
            if (layer->kind == streaming) {
                if (layer->next.m_Layer) {
                    out->Assign(layer->next.m_Layer);
                    return;
                }
                break;
            }
        }
    }
    out->Assign(whole.m_Layer);
}

void PushFileLayer(const StackOps* table)
{
    StackPush(StackRoot(), table);
}

bool PopFileLayer(const StackOps* table)
{
    return StackPop(StackRoot(), table);
}

void FindFileLayer(StackedFileRef* out, const StackOps* table)
{
    StackFind(out, StackRoot(), table);
}

void ReplaceLayerTable(const StackOps* oldTable, const StackOps* newTable)
{
    ReplaceLayerTable(StackRoot(), oldTable, newTable);
}

void SetFileStack(StackedFileRef* stack)
{
    StackedFileRef* root = StackRoot();
    StackedFile* incoming = stack->m_Layer;
    if (incoming == std::atomic_ref<StackedFile*>(root->m_Layer).load(std::memory_order_seq_cst))
        return;
    if (!incoming)
        incoming = NewPlaceholder(); // counted; the caller's empty reference had none to give
    StackedFile* previous =
        std::atomic_ref<StackedFile*>(root->m_Layer).exchange(incoming, std::memory_order_seq_cst);
    WaitForRootReaders();
    // The caller's count moves to the root and the root's count on the previous stack to the
    // caller.
    stack->m_Layer = previous;
}

bool LazyStackInit(StackedFileRef*, StackRequest* request)
{
    StackedFileRef* root = StackRoot();
    for (;;) {
        StackedFileRef current;
        GetFileStack(&current);
        if (!System_File::ChainHasKind(current.m_Layer, &FileStack_Lazy))
            return StackCall(&current, request);

        StackedFileRef built;
        StackPush(&built, &FileStack_Default);
        StackPush(&built, &FileStack_Posix);
        StackedFile* fresh = built.m_Layer;
        if (System_File::SwapTop(root, current.m_Layer, fresh))
            built.m_Layer = nullptr; // its count now belongs to the root
        // Another thread may have built the stack first; either way run on what is current.
    }
}

void ReleaseFileStack()
{
    StackedFileRef* root = g_Root.exchange(nullptr, std::memory_order_seq_cst);
    if (!root)
        return;
    WaitForRootReaders();
    delete root; // releases the reference it held
}

void Shutdown()
{
    StackRequest request{};
    request.op = Op::Shutdown;
    StackedFileRef stack;
    GetFileStack(&stack);
    StackCall(&stack, &request);
    stack.Release();
    ReleaseFileStack();
}

} // namespace Kestrave::File

namespace System_File {

using Kestrave::File::StackedFile;
using Kestrave::File::StackedFileRef;

StackedFile* AcquireTop(StackedFileRef* stack)
{
    if (stack == Kestrave::File::g_Root.load(std::memory_order_acquire)) {
        StackedFileRef top;
        Kestrave::File::GetFileStack(&top);
        StackedFile* layer = top.m_Layer;
        top.m_Layer = nullptr; // hand the count to the caller
        return layer;
    }
    StackedFile* layer = stack->m_Layer;
    if (layer)
        layer->active.fetch_add(1, std::memory_order_relaxed);
    return layer;
}

bool SwapTop(StackedFileRef* stack, StackedFile* expected, StackedFile* newTop)
{
    if (stack == Kestrave::File::g_Root.load(std::memory_order_acquire)) {
        if (!std::atomic_ref<StackedFile*>(stack->m_Layer)
                 .compare_exchange_strong(expected, newTop, std::memory_order_seq_cst))
            return false;
        Kestrave::File::WaitForRootReaders();
    } else {
        if (stack->m_Layer != expected)
            return false;
        stack->m_Layer = newTop;
    }
    if (expected)
        StackedFile::Release(expected);
    return true;
}

} // namespace System_File
