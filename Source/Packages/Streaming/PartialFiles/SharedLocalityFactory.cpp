// The shared factory: each file's map lives in shared memory named after the file's absolute
// path; the first process to open the block gives its contents, later ones adopt them.
#include <algorithm>
#include <cstring>

#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"
#include "System/File/File.h"
#include "System/Memory/SharedMemory.h"

namespace Kestrave::Storage {
namespace {

void CloseShared(void* owner)
{
    Memory::SharedMemoryClose(static_cast<Memory::SharedMemory*>(owner));
}

Util::BitField* AttachShared(const char* name, int32_t bitCount, const Util::BitField* given)
{
    char absolute[1024];
    if (!name || !File::MakeAbsolutePath(name, absolute, sizeof absolute, false))
        return nullptr;
    int32_t length = bitCount > 0 ? static_cast<int32_t>((int64_t(bitCount) + 7) / 8) : 0;
    Memory::SharedMemory* shared = nullptr;
    int32_t opened = Memory::SharedMemoryOpen(absolute, uint64_t(length), &shared);
    if (opened == 0 || !shared)
        return nullptr;
    auto* data = static_cast<uint8_t*>(Memory::SharedMemoryGetData(&shared));
    if (opened == 1 && given && given->Data() && length > 0)
        std::memcpy(data, given->Data(), size_t(std::min(length, given->Length())));
    return new Util::BitField(data, bitCount, shared, CloseShared);
}

} // namespace

Util::BitField* SharedLocalityFactory::Attach(const char* name, int32_t bitCount,
                                              Util::BitField* bitfield)
{
    Util::BitField* shared = AttachShared(name, bitCount, bitfield);
    Free(bitfield);
    return shared;
}

Util::BitField* SharedLocalityFactory::Create(int32_t bitCount)
{
    return GetLocalBitfieldFactory()->Create(bitCount);
}

void SharedLocalityFactory::Free(Util::BitField* bitfield)
{
    delete bitfield;
}

} // namespace Kestrave::Storage
