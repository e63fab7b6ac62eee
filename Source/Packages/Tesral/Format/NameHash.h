// Name hashes of the archive library: the classic hash table's start slot, its two name checks and
// the key of an encrypted member (HashString types 0-3), and the 64-bit hash that addresses the
// new-format hash table (HET).
//
// Names are NUL-terminated byte strings; ASCII letters hash without regard to case and '/' hashes
// like '\\'. A null name hashes like the empty one. Pure computation, safe from any thread.
#pragma once

#include <cstdint>

namespace Kestrave::Tesral {

// Hash types of HashString.
constexpr uint32_t kHashTableOffset = 0; // start slot (masked by the table size - 1)
constexpr uint32_t kHashNameA = 1;       // name check A of a hash-table entry
constexpr uint32_t kHashNameB = 2;       // name check B of a hash-table entry
constexpr uint32_t kHashFileKey = 3;     // key of an encrypted member (from its base name)

// Flag of a member whose key is adjusted by its block offset and size.
constexpr uint32_t kFileKeyAdjusted = 0x00020000;

// The name hash of the given type (0-3; other values are the assertion "type < 4" and hash as 0).
uint32_t HashString(const char* name, uint32_t type);
// (HashString(name, 2) << 32) | HashString(name, 1): the key that matches names to entries.
uint64_t HashFileNamePair(const char* name);
// The HET hash: at most the first 259 bytes of the name, letters folded to lower case and '/' to
// '\\', hashed with HashLittle2 (seeds 2 and 1); (secondary << 32) | primary.
uint64_t HashFileNameHET(const char* name);

// The key of an encrypted member: HashString of its base name (the part after the last '/' or
// '\\'), type 3. With kFileKeyAdjusted in the flags it becomes
// (blockOffset + key - headerPosition) XOR fileSize in 32-bit arithmetic, blockOffset being the
// member's absolute block offset and headerPosition that of the archive's header.
uint32_t GetFileKey(const char* name, uint64_t blockOffset, uint32_t fileSize, uint32_t flags,
                    uint64_t headerPosition = 0);

} // namespace Kestrave::Tesral
