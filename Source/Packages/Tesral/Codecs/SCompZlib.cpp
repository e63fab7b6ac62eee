// zlib codec of the dispatcher and its per-thread arena.
//
// Every zlib call on a thread first resets the thread's arena; zlib's allocations are carved from
// its 300000-byte block while they fit (enough for a full-window deflate) and come from the core
// heap otherwise, so compressing a unit normally allocates nothing.
#include <zlib.h>

#include <climits>
#include <cstddef>

#include "Packages/Tesral/Codecs/SComp.h"
#include "System/Memory/Memory.h"
#include "System/Thread/TLS.h"

namespace System_SComp {

struct ZlibArena
{
    static constexpr uint32_t kSize = 300000;

    uint8_t* block;
    uint8_t* fill;

    bool Owns(const void* p) const
    {
        auto* b = static_cast<const uint8_t*>(p);
        return b >= block && b < block + kSize;
    }
};

namespace {

Kestrave::Thread::TLSSlot g_ArenaSlot;

void* CreateArena(void*)
{
    auto* arena = static_cast<ZlibArena*>(
        Kestrave::Memory::Allocate(sizeof(ZlibArena), 0, __FILE__, __LINE__, "ZlibArena"));
    arena->block = static_cast<uint8_t*>(
        Kestrave::Memory::Allocate(ZlibArena::kSize, 0, __FILE__, __LINE__, "ZlibArena"));
    arena->fill = arena->block;
    return arena;
}

void DestroyArena(void* value)
{
    auto* arena = static_cast<ZlibArena*>(value);
    Kestrave::Memory::Free(arena->block, 0, __FILE__, __LINE__, "ZlibArena");
    Kestrave::Memory::Free(arena, 0, __FILE__, __LINE__, "ZlibArena");
}

// The calling thread's arena, emptied for a new zlib call.
ZlibArena* ResetArena()
{
    auto* arena = static_cast<ZlibArena*>(
        Kestrave::Thread::TLSGetOrCreate(&g_ArenaSlot, &CreateArena, nullptr, &DestroyArena));
    arena->fill = arena->block;
    return arena;
}

voidpf ArenaAlloc(voidpf opaque, uInt items, uInt size)
{
    auto* arena = static_cast<ZlibArena*>(opaque);
    uint64_t bytes = (uint64_t(items) * size + 7) & ~uint64_t(7);
    if (bytes <= uint64_t(arena->block + ZlibArena::kSize - arena->fill)) {
        void* p = arena->fill;
        arena->fill += bytes;
        return p;
    }
    if (bytes > UINT32_MAX)
        return Z_NULL;
    return Kestrave::Memory::Allocate(uint32_t(bytes), 0, __FILE__, __LINE__, "zlib");
}

void ArenaFree(voidpf opaque, voidpf address)
{
    auto* arena = static_cast<ZlibArena*>(opaque);
    if (address && !arena->Owns(address))
        Kestrave::Memory::Free(address, 0, __FILE__, __LINE__, "zlib");
}

void PrepareStream(z_stream& stream, const void* in, uint32_t inLength, void* out,
                   uint32_t outLength)
{
    stream = {};
    stream.zalloc = &ArenaAlloc;
    stream.zfree = &ArenaFree;
    stream.opaque = ResetArena();
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream.avail_in = inLength;
    stream.next_out = static_cast<Bytef*>(out);
    stream.avail_out = outLength;
}

int LevelFromByte(int32_t level)
{
    switch (level) {
    case 1:
        return 9;
    case 2:
        return 1;
    default:
        return Z_DEFAULT_COMPRESSION;
    }
}

// Small inputs get small windows: 8 bits up to 256 bytes, one more per doubling, 15 above 16 KiB.
int WindowBitsFor(uint32_t length)
{
    int bits = 8;
    while (bits < 15 && length > (1u << bits))
        ++bits;
    return bits;
}

} // namespace

bool CompressZlib(void* out, uint32_t* outLength, const void* in, uint32_t inLength, int32_t*,
                  int32_t level)
{
    z_stream stream;
    PrepareStream(stream, in, inLength, out, *outLength);
    if (deflateInit2(&stream, LevelFromByte(level), Z_DEFLATED, WindowBitsFor(inLength), 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    const bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    if (done)
        *outLength = uint32_t(stream.total_out);
    deflateEnd(&stream);
    return done;
}

bool DecompressZlib(void* out, uint32_t* outLength, const void* in, uint32_t inLength)
{
    z_stream stream;
    PrepareStream(stream, in, inLength, out, *outLength);
    if (inflateInit(&stream) != Z_OK)
        return false;
    const bool done = inflate(&stream, Z_FINISH) == Z_STREAM_END;
    if (done)
        *outLength = uint32_t(stream.total_out);
    inflateEnd(&stream);
    return done;
}

} // namespace System_SComp
