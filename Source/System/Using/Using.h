// Named-module registry: decides the order in which the core library's modules shut down.
//
// Every module is known by its name and has a use count, a shutdown callback and the list of
// modules it depends on. A module's static handle adds a use at start-up and drops it at exit;
// a dependency adds a use to the module depended on. A module whose use count has fallen to 0
// runs its shutdown callback once and then drops the uses it held on its dependencies, so each
// module shuts down only after every module that uses it.
//
// All storage is static and bounded, so the registry works from static initialisers, before the
// core heap and the other modules are ready. There are no locks: registrations happen during
// static initialisation and the releases at exit, both on one thread.
#pragma once

#include <cstdint>
#include <optional>

namespace Kestrave {

class Using
{
public:
    using ShutdownFunction = void (*)();

    static constexpr int32_t USING_MAX = 32;
    static constexpr int32_t HASH_SIZE = 64;
    static constexpr int32_t STRINGPOOL_SIZE = 1024;
    static constexpr int32_t DEPENDS_MAX = 128;

    // One link of a module's dependency list.
    struct DependNode
    {
        int16_t id;       // the module depended on
        DependNode* next; // next link, null at the end
    };

    // One registered module, indexed by its identifier.
    struct UseEntry
    {
        const char* name;          // in the name pool
        int16_t id;                // identifiers are handed out in order of first mention
        int16_t uses;              // use count
        ShutdownFunction shutdown; // an empty function until set; null once it has run
        int16_t dependsCount;
        DependNode* depends;
    };

    // Takes one use of the named module and makes the callback its shutdown. A null callback
    // stands for "nothing to do" (the empty default).
    Using(const char* name, ShutdownFunction shutdown);
    // Drops the handle's use, then runs the shutdowns that are due.
    ~Using();
    Using(const Using&) = delete;
    Using& operator=(const Using&) = delete;

    // One more use of the named module (its entry is made on first mention).
    static void AddUse(const char* name);
    // Records once that `user` depends on `used`, which then counts one use on its behalf.
    // Returns 0.
    static int32_t AddDependency(const char* user, const char* used);
    // Replaces the module's shutdown callback (null: nothing to do).
    static void SetShutdown(const char* name, ShutdownFunction shutdown);
    // Finds or makes the module's entry; null when a limit refuses a new entry or the name's hash
    // belongs to another module (both are assertions).
    static UseEntry* GetUse(const char* name);
    // The identifier of a known name, without making an entry.
    static bool Find(const char* name, int16_t* id);
    // Walks the registered modules: each call gives the next one at or after *position and moves
    // *position past it; false when there is none left.
    static bool NextUse(uint32_t* position, int16_t* id);
    // Depth-first search from the entry; a dependency cycle is the assertion "false" with the
    // message "Cycle involving <name>\n".
    static void CheckCycles(int16_t id);
    // Runs every shutdown that is due, rescanning until none is. Returns true.
    static bool RunShutdowns();
    // Takes the process's one use of "Kestrave::Using::GlobalUse" into the handle; that module
    // depends on "Kestrave::File" and "Kestrave::Memory", so its release at exit starts their
    // shutdown. The core start-up does this once, last of its registrations.
    static void RegisterGlobalUse(std::optional<Using>* handle);

private:
    const char* m_Name;
};

} // namespace Kestrave
