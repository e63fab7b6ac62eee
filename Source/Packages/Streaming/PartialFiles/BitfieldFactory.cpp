// The local factory, the installed-factory pointer and the open-file limit.
#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "System/Debug/Assert.h"
#include "System/Memory/Memory.h"

namespace {

void FreeHeapBlock(void* owner)
{
    Kestrave::Memory::Free(owner, 0, __FILE__, __LINE__, "LocalityMap");
}

// Constant-initialised: the local factory is installed before any code of the process runs, so
// a map may be made from any static initialiser.
constinit LocalBitfieldFactory s_localFactory;
constinit Kestrave::Storage::IBitfieldFactory* s_factory = &s_localFactory;

void DeleteUnlessStatic(Kestrave::Storage::IBitfieldFactory* factory)
{
    if (factory && factory != &s_localFactory)
        delete factory;
}

} // namespace

Kestrave::Util::BitField* LocalBitfieldFactory::Attach(const char*, int32_t,
                                                       Kestrave::Util::BitField* initData)
{
    KESTRAVE_ASSERT(initData);
    return initData;
}

Kestrave::Util::BitField* LocalBitfieldFactory::Create(int32_t bitCount)
{
    int32_t length = bitCount > 0 ? static_cast<int32_t>((int64_t(bitCount) + 7) / 8) : 0;
    // One byte for an empty map keeps the block a real heap block.
    void* block =
        Kestrave::Memory::Allocate(uint32_t(std::max(length, 1)), Kestrave::Memory::kZeroFill,
                                   __FILE__, __LINE__, "LocalityMap");
    return new Kestrave::Util::BitField(block, bitCount, block, FreeHeapBlock);
}

void LocalBitfieldFactory::Free(Kestrave::Util::BitField* bitfield)
{
    delete bitfield;
}

namespace Kestrave::Storage {

IBitfieldFactory* GetBitfieldFactory()
{
    return s_factory;
}

IBitfieldFactory* GetLocalBitfieldFactory()
{
    return &s_localFactory;
}

IBitfieldFactory* SetBitfieldFactory(IBitfieldFactory* factory)
{
    IBitfieldFactory* previous = s_factory;
    DeleteUnlessStatic(previous);
    s_factory = factory;
    return previous;
}

void InstallLocalityFactory(int32_t mode)
{
    if (mode == 1)
        return;
    RaiseOpenFileLimit();
    SetBitfieldFactory(new SharedLocalityFactory);
}

void RemoveBitfieldFactory()
{
    SetBitfieldFactory(nullptr);
}

bool RaiseOpenFileLimit()
{
    constexpr rlim_t kWanted = 10240;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    rlim_t target = std::min(limit.rlim_max, kWanted);
    // A soft limit already above the wanted one stays as it is.
    limit.rlim_cur = std::max(limit.rlim_cur, target);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void SetBitAtomic(Util::BitField* map, int32_t index)
{
    if (!map || index < 0 || index >= map->BitCount())
        return;
    std::atomic_ref<uint8_t>(map->Data()[index >> 3])
        .fetch_or(uint8_t(1u << (index & 7)), std::memory_order_relaxed);
}

void ClearBitAtomic(Util::BitField* map, int32_t index)
{
    if (!map || index < 0 || index >= map->BitCount())
        return;
    std::atomic_ref<uint8_t>(map->Data()[index >> 3])
        .fetch_and(uint8_t(~(1u << (index & 7))), std::memory_order_relaxed);
}

} // namespace Kestrave::Storage
