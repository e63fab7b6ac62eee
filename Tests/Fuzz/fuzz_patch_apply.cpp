// Fuzz target of the patch appliers: the first two bytes give the old file's length (taken from
// the end of the input), the third the new size in 256-byte steps; the rest is the patch. The
// patch is applied as a whole, as a bare difference and as a packed difference.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Packages/Util/Patch/Patch.h"
#include "System/Memory/Memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    size_t oldLength = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    const uint32_t newSize = uint32_t(data[2]) * 256;
    data += 3;
    size -= 3;
    if (oldLength > size)
        oldLength = size;
    // Exact-size copies, so that a read past either lands outside its block.
    const std::vector<uint8_t> patch(data, data + (size - oldLength));
    const std::vector<uint8_t> old(data + (size - oldLength), data + size);
    std::vector<uint8_t> out(newSize ? newSize : 1);

    const auto patchSize = uint32_t(patch.size());
    const auto oldSize = uint32_t(old.size());
    Kestrave::Patch::Apply(patch.data(), patchSize, out.data(), newSize, old.data(), oldSize);
    std::string message;
    auto parsed = Kestrave::Patch::Parse(
        Kestrave::Patch::StreamBuffer::FromMemory(patch.data(), patchSize), &message);
    if (parsed) {
        parsed->Verify(old.data(), oldSize, &message);
        const uint8_t* transform = nullptr;
        uint32_t length = 0;
        parsed->GetTransformData(&transform, &length);
    }
    Kestrave::Patch::ApplyBSDiff(patch.data(), patchSize, out.data(), newSize, old.data(), oldSize);
    Kestrave::Patch::ApplyPackedBSDiff(patch.data(), patchSize, out.data(), newSize, old.data(),
                                       oldSize);
    uint32_t unpacked = patchSize;
    if (uint8_t* raw = Kestrave::Patch::UnpackPatch(patch.data(), &unpacked, 24))
        Kestrave::Memory::Free(raw, 0, __FILE__, __LINE__, "fuzz");
    return 0;
}
