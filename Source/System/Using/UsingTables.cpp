// Named-module registry: the static tables, the name hash and the entry lookup.
#include <cstring>

#include "System/Debug/Assert.h"
#include "System/String/String.h"
#include "System/Using/UsingTables.h"

namespace System_Using {

// Keeps module entries in the order of their ids and finds them by name through an open-addressed
// table of name hashes. GetUse hashes a name, probes for its slot and, for a new name, copies the
// text into the pool and fills the next entry; Find does the same lookup without writing. Entries
// and slots are never removed, so ids and entry pointers stay valid.
Kestrave::Using::UseEntry s_Uses[Kestrave::Using::USING_MAX];
HashTable s_Hash;
char s_UsingNames[Kestrave::Using::STRINGPOOL_SIZE];
char* s_UsingNamesTail = s_UsingNames;
int16_t s_NextUsingID = 0;
Kestrave::Using::DependNode s_DependNodes[Kestrave::Using::DEPENDS_MAX];
int32_t s_dependsCount = 0;

void EmptyShutdown() {}

uint32_t HashName(const char* name)
{
    uint32_t h = 16777619u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    // 0 marks a free slot, so a name that hashes to 0 is stored under 1.
    return h == 0 ? 1 : h;
}

int32_t FindSlot(uint32_t hash, bool* found)
{
    int32_t index = static_cast<int32_t>(hash % Kestrave::Using::HASH_SIZE);
    for (int32_t probes = 0; probes < Kestrave::Using::HASH_SIZE; ++probes) {
        const HashSlot& slot = s_Hash.slots[index];
        // Slots are never freed, so no entry with this hash can lie beyond the first gap.
        if (slot.hash == 0) {
            *found = false;
            return index;
        }
        if (slot.hash == hash) {
            *found = true;
            return index;
        }
        // Wraps round: a hash of 127 starts at slot 63 and, if another hash holds it, goes on at
        // slot 0.
        index = (index + 1) % Kestrave::Using::HASH_SIZE;
    }
    *found = false;
    return -1;
}

} // namespace System_Using

namespace Kestrave {

using namespace System_Using;

Using::UseEntry* Using::GetUse(const char* name)
{
    name = NameOrEmpty(name);
    uint32_t hash = HashName(name);
    bool found = false;
    int32_t slot = FindSlot(hash, &found);

    int16_t ID;
    if (found) {
        ID = s_Hash.slots[slot].id;
    } else {
        // Every limit is checked before anything is written, so a refused registration leaves
        // the tables as they were.
        size_t length = String::Length(name);
        size_t poolUsed = static_cast<size_t>(s_UsingNamesTail - s_UsingNames);
        if (!(s_NextUsingID < USING_MAX)) {
            KESTRAVE_ASSERT_FAILED("s_NextUsingID < USING_MAX", "");
            return nullptr;
        }
        // The extra byte is the terminator: with 1000 bytes used, a name of 23 characters just
        // fits in the 1024 and one of 24 is refused.
        if (poolUsed + length + 1 > static_cast<size_t>(STRINGPOOL_SIZE)) {
            KESTRAVE_ASSERT_FAILED(
                "s_UsingNamesTail + String::Length(name) + 1 - s_UsingNames <= STRINGPOOL_SIZE",
                "");
            return nullptr;
        }
        if (slot < 0 || !(s_Hash.m_used < HASH_SIZE)) {
            KESTRAVE_ASSERT_FAILED("m_used < HASH_SIZE", "");
            return nullptr;
        }

        ID = s_NextUsingID++;
        UseEntry& entry = s_Uses[ID];
        std::memcpy(s_UsingNamesTail, name, length + 1);
        entry.name = s_UsingNamesTail;
        s_UsingNamesTail += length + 1;
        entry.id = ID;
        entry.uses = 0;
        entry.shutdown = &EmptyShutdown;
        entry.dependsCount = 0;
        entry.depends = nullptr;

        s_Hash.slots[slot].hash = hash;
        s_Hash.slots[slot].id = ID;
        ++s_Hash.m_used;
    }

    UseEntry* use = s_Uses;
    // Slots are matched by hash alone, so the text settles whether a found entry is really this
    // module's; a new entry passes trivially.
    if (!String::Equal(name, use[ID].name)) {
        // Another module's name has the same hash: hand out neither entry.
        KESTRAVE_ASSERT_FAILED("String::Equal(name, use[ID].name)", "");
        return nullptr;
    }
    return &use[ID];
}

bool Using::Find(const char* name, int16_t* id)
{
    name = NameOrEmpty(name);
    bool found = false;
    int32_t slot = FindSlot(HashName(name), &found);
    if (!found)
        return false;
    int16_t ID = s_Hash.slots[slot].id;
    // On a hash clash the answer is false and *id keeps its value, without the assertion GetUse
    // raises.
    if (!String::Equal(name, s_Uses[ID].name))
        return false;
    if (id)
        *id = ID;
    return true;
}

bool Using::NextUse(uint32_t* position, int16_t* id)
{
    if (!position)
        return false;
    // Modules come out in slot order, not in id order; a full walk starts with *position at 0.
    for (uint32_t i = *position; i < static_cast<uint32_t>(HASH_SIZE); ++i) {
        if (s_Hash.slots[i].hash != 0) {
            if (id)
                *id = s_Hash.slots[i].id;
            *position = i + 1;
            return true;
        }
    }
    *position = HASH_SIZE;
    return false;
}

} // namespace Kestrave
