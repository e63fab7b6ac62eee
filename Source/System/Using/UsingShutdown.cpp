// Named-module registry: the static handles, use counting and the exit-time shutdown pass.
#include "System/Using/UsingTables.h"

namespace Kestrave {

using namespace System_Using;

// Counts the uses that static handles hold on named modules and shuts down modules that have none
// left. A constructor takes a use and sets the callback; a destructor gives the use back and runs
// a pass over the shared table, where each finished module releases its dependencies and may make
// them due.
Using::Using(const char* name, ShutdownFunction shutdown) : m_Name(name)
{
    AddUse(name);
    if (UseEntry* entry = GetUse(name)) {
        entry->shutdown = shutdown ? shutdown : &EmptyShutdown;
        CheckCycles(entry->id);
    }
}

Using::~Using()
{
    // Find, not GetUse: a handle whose registration a limit refused makes no entry now either.
    int16_t id;
    if (Find(m_Name, &id))
        --s_Uses[id].uses;
    RunShutdowns();
}

void Using::AddUse(const char* name)
{
    UseEntry* entry = GetUse(name);
    if (!entry)
        return;
    ++entry->uses;
    CheckCycles(entry->id);
}

void Using::SetShutdown(const char* name, ShutdownFunction shutdown)
{
    UseEntry* entry = GetUse(name);
    if (!entry)
        return;
    entry->shutdown = shutdown ? shutdown : &EmptyShutdown;
    CheckCycles(entry->id);
}

bool Using::RunShutdowns()
{
    bool ranOne;
    do {
        ranOne = false;
        for (int32_t i = 0; i < HASH_SIZE; ++i) {
            if (s_Hash.slots[i].hash == 0)
                continue;
            UseEntry& entry = s_Uses[s_Hash.slots[i].id];
            if (!entry.shutdown || entry.uses > 0)
                continue;
            ShutdownFunction shutdown = entry.shutdown;
            // Cleared before the call, so a nested RunShutdowns, as from a handle destroyed in the
            // callback, skips this module.
            entry.shutdown = nullptr;
            shutdown();
            for (DependNode* node = entry.depends; node; node = node->next)
                --s_Uses[node->id].uses;
            entry.depends = nullptr;
            entry.dependsCount = 0;
            // Forces another scan: if a module in slot 9 releases one in slot 5, this scan has
            // already passed slot 5.
            ranOne = true;
        }
    } while (ranOne);
    return true;
}

} // namespace Kestrave
