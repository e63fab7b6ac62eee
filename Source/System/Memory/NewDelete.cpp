// Global new and delete operators over the core heap.
//
// Every form forwards to Kestrave::Memory::Allocate or Free with the flag kFromNewOp and the
// operator's name. The heap's sizes are 32-bit, so a request of 4 GiB or more is passed to malloc
// whole instead: no smaller block is ever handed out. Exhaustion fails the out-of-memory
// assertion; when the dispatch returns, the throwing forms abort (they may not return null) and
// the nothrow forms return null.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "System/Memory/Memory.h"

namespace {

using Kestrave::Memory::kFromNewOp;

void* NewBlock(size_t size, uint32_t flags, const char* sourceFile, int32_t line, const char* name)
{
    if (size <= UINT32_MAX)
        return Kestrave::Memory::Allocate(static_cast<uint32_t>(size), flags | kFromNewOp,
                                          sourceFile, line, name);
    void* block = (flags & Kestrave::Memory::kZeroFill) ? calloc(1, size) : malloc(size);
    if (block == nullptr)
        System_Memory::ReportOutOfMemory();
    return block;
}

void* ThrowingNew(size_t size, uint32_t flags, const char* sourceFile, int32_t line,
                  const char* name)
{
    void* block = NewBlock(size, flags, sourceFile, line, name);
    if (block == nullptr)
        abort();
    return block;
}

void DeleteBlock(void* block, uint32_t flags, const char* sourceFile, int32_t line,
                 const char* name)
{
    if (block != nullptr)
        Kestrave::Memory::Free(block, flags | kFromNewOp, sourceFile, line, name);
}

} // namespace

void* operator new(size_t size)
{
    return ThrowingNew(size, 0, __FILE__, __LINE__, "new");
}

void* operator new[](size_t size)
{
    return ThrowingNew(size, 0, __FILE__, __LINE__, "new[]");
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return NewBlock(size, 0, __FILE__, __LINE__, "new");
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return NewBlock(size, 0, __FILE__, __LINE__, "new[]");
}

void* operator new(size_t size, uint32_t flags, const char* sourceFile, int32_t line,
                   const char* name)
{
    return ThrowingNew(size, flags, sourceFile, line, name);
}

void* operator new[](size_t size, uint32_t flags, const char* sourceFile, int32_t line,
                     const char* name)
{
    return ThrowingNew(size, flags, sourceFile, line, name);
}

void operator delete(void* block) noexcept
{
    DeleteBlock(block, 0, __FILE__, __LINE__, "delete");
}

void operator delete[](void* block) noexcept
{
    DeleteBlock(block, 0, __FILE__, __LINE__, "delete[]");
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    DeleteBlock(block, 0, __FILE__, __LINE__, "delete");
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    DeleteBlock(block, 0, __FILE__, __LINE__, "delete[]");
}

// Sized forms, which the compiler calls when it knows the size of the object.
void operator delete(void* block, size_t) noexcept
{
    DeleteBlock(block, 0, __FILE__, __LINE__, "delete");
}

void operator delete[](void* block, size_t) noexcept
{
    DeleteBlock(block, 0, __FILE__, __LINE__, "delete[]");
}

void operator delete(void* block, uint32_t flags, const char* sourceFile, int32_t line,
                     const char* name) noexcept
{
    DeleteBlock(block, flags, sourceFile, line, name);
}

void operator delete[](void* block, uint32_t flags, const char* sourceFile, int32_t line,
                       const char* name) noexcept
{
    DeleteBlock(block, flags, sourceFile, line, name);
}
