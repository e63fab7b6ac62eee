// The changes the archive writer child makes in its "scenario" mode, shared with the tests that
// kill it: each scenario names the members of the archive before the change and the steps of the
// change (adds, removes, delete markers), which the child runs in order before it commits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace WriterChild {

constexpr uint32_t kCompressed = 0x200;

struct Member
{
    std::string name;
    uint32_t seed;
    uint32_t size;
    uint32_t flags; // 0: stored, kCompressed
};

enum class StepKind
{
    Add,
    Remove,
    Marker
};

struct Step
{
    StepKind kind;
    Member member; // only the name counts for Remove and Marker
};

struct Scenario
{
    const char* name;
    int32_t rawChunkSize; // the archive's chunk-MD5 size (0: none)
    std::vector<Member> base;
    std::vector<Step> steps;
};

// Half of the bytes noise, half a small alphabet: compressed members shrink, stored ones do not.
inline std::vector<uint8_t> Bytes(uint32_t seed, uint32_t size)
{
    std::vector<uint8_t> data(size);
    uint32_t state = seed * 2654435761u + 7;
    for (size_t i = 0; i < data.size(); ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = uint8_t((state >> 16) & ((i / 2048) % 2 ? 0xFF : 0x07));
    }
    return data;
}

inline std::vector<Member> Members(const std::string& prefix, int count, uint32_t seed,
                                   uint32_t size, uint32_t step, uint32_t flags)
{
    std::vector<Member> members;
    for (int i = 0; i < count; ++i)
        members.push_back({prefix + std::to_string(i) + ".bin", seed + uint32_t(i),
                           size + step * uint32_t(i), flags});
    return members;
}

inline std::vector<Step> Adds(const std::vector<Member>& members)
{
    std::vector<Step> steps;
    for (const Member& member : members)
        steps.push_back({StepKind::Add, member});
    return steps;
}

inline std::vector<Step> Removes(const std::vector<Member>& members)
{
    std::vector<Step> steps;
    for (const Member& member : members)
        steps.push_back({StepKind::Remove, member});
    return steps;
}

inline std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Every other member of the list, from the first on, and the last one.
inline std::vector<Member> EveryOtherAndLast(const std::vector<Member>& members)
{
    std::vector<Member> picked;
    for (size_t i = 0; i < members.size(); i += 2)
        picked.push_back(members[i]);
    if (members.size() % 2 == 0)
        picked.push_back(members.back());
    return picked;
}

inline std::vector<Scenario> Scenarios()
{
    const std::vector<Member> stored = Members("s", 12, 1, 30000, 2000, 0);
    const std::vector<Member> packed = Members("c", 12, 101, 40000, 3000, kCompressed);
    std::vector<Member> mixed = Members("m", 6, 201, 30000, 5000, 0);
    for (const Member& member : Members("z", 6, 301, 30000, 5000, kCompressed))
        mixed.push_back(member);
    // New stored members no larger than the removed ones: each fits a removed member's space.
    const std::vector<Member> storedNew = Members("t", 7, 401, 29000, 2000, 0);
    const std::vector<Member> packedNew = Members("d", 7, 501, 40000, 3000, kCompressed);
    std::vector<Step> markers = Removes({mixed[0], mixed[7]});
    for (const char* name : {"m0.bin", "z1.bin", "ghost.bin", "Dir\\ghost.txt"})
        markers.push_back({StepKind::Marker, {name, 0, 0, 0}});
    markers.push_back({StepKind::Add, {"after.bin", 601, 20000, 0}});
    return {
        {"Adds", 0, mixed, Adds(Members("a", 3, 701, 25000, 4000, 0))},
        {"Removes", 0, mixed, Removes({mixed[1], mixed[5], mixed[8], mixed[11]})},
        {"RemoveThenAddStored", 0, stored,
         Then(Removes(EveryOtherAndLast(stored)), Adds(storedNew))},
        {"RemoveThenAddCompressed", 0, packed,
         Then(Removes(EveryOtherAndLast(packed)), Adds(packedNew))},
        {"RemoveThenAddStoredWithChunkMD5s", 4096, stored,
         Then(Removes(EveryOtherAndLast(stored)), Adds(storedNew))},
        {"DeleteMarkers", 0, mixed, markers},
        // 4 members and the special members commit a hash table of 8 entries: the adds grow it.
        {"HashTableGrowth", 0, Members("g", 4, 801, 20000, 1000, 0),
         Then(Adds(Members("h", 12, 901, 8000, 500, 0)),
              Adds(Members("k", 12, 1001, 12000, 500, kCompressed)))},
    };
}

inline const Scenario* FindScenario(const std::vector<Scenario>& scenarios, const std::string& name)
{
    for (const Scenario& scenario : scenarios)
        if (name == scenario.name)
            return &scenario;
    return nullptr;
}

} // namespace WriterChild
