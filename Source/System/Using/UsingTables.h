// Internal storage of the named-module registry: the entry table, the hash slots, the name pool
// and the dependency-node pool. Everything is zero-initialised static data, usable before any
// constructor of the program has run.
#pragma once

#include <cstdint>

#include "System/Using/Using.h"

namespace System_Using {

struct HashSlot
{
    uint32_t hash; // 0 = free
    int16_t id;
};

struct HashTable
{
    HashSlot slots[Kestrave::Using::HASH_SIZE];
    int32_t m_used;
};

extern Kestrave::Using::UseEntry s_Uses[Kestrave::Using::USING_MAX];
extern HashTable s_Hash;
extern char s_UsingNames[Kestrave::Using::STRINGPOOL_SIZE];
extern char* s_UsingNamesTail;
extern int16_t s_NextUsingID;
extern Kestrave::Using::DependNode s_DependNodes[Kestrave::Using::DEPENDS_MAX];
extern int32_t s_dependsCount;

// The shutdown callback of an entry that has none of its own.
void EmptyShutdown();

// A null name counts as the empty name.
inline const char* NameOrEmpty(const char* name)
{
    return name ? name : "";
}

uint32_t HashName(const char* name);

// Looks the hash up: the index of the slot that holds it (*found = true) or of the free slot
// where it belongs (*found = false); -1 when every slot is taken and none holds the hash.
int32_t FindSlot(uint32_t hash, bool* found);

} // namespace System_Using
