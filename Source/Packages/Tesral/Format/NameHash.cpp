// Name hashes over the cipher table's rows 0-3 and the lookup3 HET hash.
#include "Packages/Tesral/Format/NameHash.h"

#include <array>

#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Util/Lookup.h"
#include "System/Debug/Assert.h"

namespace Kestrave::Tesral {
namespace {

// Every byte to itself except 'a'-'z' to 'A'-'Z' and '/' to '\\'.
constexpr std::array<uint8_t, 256> kFold = [] {
    std::array<uint8_t, 256> fold{};
    for (uint32_t n = 0; n < 256; ++n)
        fold[n] = static_cast<uint8_t>(n);
    // These entries overwrite the identity mapping, so the loop above must run first.
    for (uint32_t c = 'a'; c <= 'z'; ++c)
        fold[c] = static_cast<uint8_t>(c - 'a' + 'A');
    fold['/'] = '\\';
    return fold;
}();

// Names that agree in their first 259 bytes get the same HET hash.
constexpr size_t kHETNameLimit = 259;

} // namespace

uint32_t HashString(const char* name, uint32_t type)
{
    if (type >= 4) {
        KESTRAVE_ASSERT(type < 4);
        return 0;
    }
    // Each type reads its own table row, which gives one name four different hashes; the check
    // above keeps the row within 0 to 3.
    const uint32_t* row = Format::kCipherTable.data() + type * Format::kCipherRowWords;
    uint32_t hash = Format::kNameHashStart;
    uint32_t running = Format::kRunningStart;
    if (!name)
        return hash;
    // Read as unsigned so that bytes from 0x80 up index the table at 128 to 255 and not below its
    // start.
    for (auto* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        const uint32_t x = kFold[*p];
        hash = row[x] ^ (hash + running);
        // Uses the hash just updated, so these two lines cannot be swapped.
        running = x + hash + running * 33 + 3;
    }
    return hash;
}

uint64_t HashFileNamePair(const char* name)
{
    return uint64_t(HashString(name, kHashNameB)) << 32 | HashString(name, kHashNameA);
}

uint64_t HashFileNameHET(const char* name)
{
    // Holds no terminator; the hash takes the length instead. Letters go to lower case here,
    // whereas HashString folds them to upper case.
    char copy[kHETNameLimit];
    size_t length = 0;
    if (name) {
        for (; length < kHETNameLimit && name[length]; ++length) {
            const char c = name[length];
            copy[length] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : (c == '/' ? '\\' : c);
        }
    }
    // Both are seeds on entry and receive the two result halves.
    uint32_t primary = 2;
    uint32_t secondary = 1;
    Util::HashLittle2(copy, length, &primary, &secondary);
    return uint64_t(secondary) << 32 | primary;
}

uint32_t GetFileKey(const char* name, uint64_t blockOffset, uint32_t fileSize, uint32_t flags,
                    uint64_t headerPosition)
{
    const char* base = name ? name : "";
    // Keeps moving past each separator, so "a\\b/c.txt" gives "c.txt" and a name ending in a
    // separator gives the empty string.
    for (const char* p = base; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    uint32_t key = HashString(base, kHashFileKey);
    // With offset 0x200, key 0x10, header position 0x100 and size 5, this gives 0x110 ^ 5 = 0x115.
    if (flags & kFileKeyAdjusted)
        key = (uint32_t(blockOffset) + key - uint32_t(headerPosition)) ^ fileSize;
    return key;
}

} // namespace Kestrave::Tesral
