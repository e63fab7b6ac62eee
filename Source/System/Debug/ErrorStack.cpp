// Building, replacing and freeing error chains, and the calling thread's view of its chain.
#include "System/Debug/ErrorStack.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "System/Debug/ThreadErrorState.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

// Read on every push; a plain flag is enough, the atomic only keeps the reads well defined.
std::atomic<int32_t> g_ErrorStackEnabled{1};

// Longest flattened text, terminator included.
constexpr size_t kFlatCapacity = 4096;
// Room for "[depth] err=code text=" and the line end around the two texts.
constexpr size_t kFlatOverhead = 101;
constexpr size_t kMaxEntries = 16;

char* CopyText(const char* text, size_t length)
{
    char* copy = static_cast<char*>(
        Memory::Allocate(static_cast<uint32_t>(length + 1), 0, __FILE__, __LINE__, "ErrorText"));
    if (copy != nullptr)
        memcpy(copy, text, length + 1);
    return copy;
}

void FreeEntry(ErrorEntry* entry)
{
    free(entry->text);
    free(entry->flatText);
    free(entry);
}

ErrorEntry* NewEntry(int32_t depth, int32_t code, const char* text, const char* flatText,
                     int32_t category)
{
    ErrorEntry* entry = static_cast<ErrorEntry*>(
        Memory::Allocate(sizeof(ErrorEntry), 0, __FILE__, __LINE__, "ErrorEntry"));
    if (entry == nullptr)
        return nullptr;
    entry->next = nullptr;
    entry->depth = depth;
    entry->text = CopyText(text, String::Length(text));
    entry->flatText = CopyText(flatText, String::Length(flatText));
    entry->code = code;
    entry->category = category;
    if (entry->text == nullptr || entry->flatText == nullptr) {
        FreeEntry(entry);
        return nullptr;
    }
    return entry;
}

// Drops the last node of a chain of at least two entries.
void DropOldest(ErrorEntry* top)
{
    ErrorEntry* before = top;
    while (before->next != nullptr && before->next->next != nullptr)
        before = before->next;
    if (before->next == nullptr)
        return;
    FreeEntry(before->next);
    before->next = nullptr;
}

} // namespace

const char* ErrorEntry::GetText(const ErrorEntry* entry)
{
    return entry != nullptr && entry->flatText != nullptr ? entry->flatText : "";
}

ErrorEntry* ErrorEntry::Push(ErrorEntry* top, int32_t code, const char* text, int32_t category)
{
    return ErrorStackPush(top, code, text, category);
}

ErrorEntry* ErrorStackPush(ErrorEntry* top, int32_t code, const char* text, int32_t category)
{
    if (g_ErrorStackEnabled.load(std::memory_order_relaxed) == 0)
        return nullptr;
    if (text == nullptr)
        text = "";
    int32_t depth = top != nullptr ? top->depth + 1 : 0;
    const char* below = ErrorEntry::GetText(top);

    // The flattened text is cut at kFlatCapacity - 1 characters: deep stacks of long texts (paths,
    // for example) lose the end of the text, which holds the oldest entries.
    size_t capacity =
        std::min(kFlatCapacity, String::Length(below) + String::Length(text) + kFlatOverhead);
    char local[2048];
    std::unique_ptr<char[]> large;
    char* flat = local;
    if (capacity > sizeof(local)) {
        large.reset(new char[capacity]);
        flat = large.get();
    }
    flat[0] = '\0';
    String::Format(flat, static_cast<int32_t>(capacity), "[%d] err=%d text=%s\n%s", depth, code,
                   text, below);

    ErrorEntry* entry = NewEntry(depth, code, text, flat, category);
    if (entry == nullptr)
        return top; // out of memory, already reported: the chain stays as it was
    if (top == nullptr)
        return entry;

    // The new error takes the top node's place so that pointers to the top stay current.
    std::swap(*entry, *top);
    top->next = entry;
    if (top->depth > static_cast<int32_t>(kMaxEntries) - 1)
        DropOldest(top);
    return top;
}

void ErrorStackFree(ErrorEntry* chain)
{
    while (chain != nullptr) {
        ErrorEntry* next = chain->next;
        FreeEntry(chain);
        chain = next;
    }
}

void ErrorStackSetTop(ErrorEntry* entry)
{
    ThreadErrorState* state = GetThreadErrorState();
    if (state == nullptr)
        return;
    if (state->top != entry)
        ErrorStackFree(state->top);
    state->top = entry;
}

void ErrorStackEnable(int32_t enable)
{
    g_ErrorStackEnabled.store(enable, std::memory_order_relaxed);
}

void PushError(int32_t code, const char* text, int32_t category)
{
    ThreadErrorState* state = GetThreadErrorState();
    if (state == nullptr)
        return;
    ErrorEntry* top = ErrorStackPush(state->top, code, text, category);
    if (top != nullptr)
        ErrorStackSetTop(top);
}

ErrorEntry* GetErrorStack()
{
    ThreadErrorState* state = GetThreadErrorState();
    return state != nullptr ? state->top : nullptr;
}

int32_t GetLastError()
{
    ThreadErrorState* state = GetThreadErrorState();
    return state != nullptr ? state->lastError : 0;
}

} // namespace Kestrave::Debug
