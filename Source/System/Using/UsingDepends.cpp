// Named-module registry: dependency links between modules and the cycle check over them.
#include "System/Debug/Assert.h"
#include "System/String/String.h"
#include "System/Using/UsingTables.h"

namespace System_Using {
namespace {

struct CycleSearch
{
    bool visited[Kestrave::Using::USING_MAX];
    bool onPath[Kestrave::Using::USING_MAX];
};

// Depth-first walk; true when a cycle was found and reported (the walk then stops).
bool Visit(CycleSearch& search, int16_t id)
{
    search.visited[id] = true;
    search.onPath[id] = true;
    for (Kestrave::Using::DependNode* node = s_Uses[id].depends; node; node = node->next) {
        int16_t next = node->id;
        if (next < 0 || next >= s_NextUsingID)
            continue;
        if (search.onPath[next]) {
            char text[256];
            Kestrave::String::Format(text, "Cycle involving %s\n", s_Uses[id].name);
            KESTRAVE_ASSERT_MSG(false, text);
            return true;
        }
        if (!search.visited[next] && Visit(search, next))
            return true;
    }
    search.onPath[id] = false;
    return false;
}

} // namespace
} // namespace System_Using

namespace Kestrave {

using namespace System_Using;

void Using::CheckCycles(int16_t id)
{
    if (id < 0 || id >= s_NextUsingID)
        return;
    CycleSearch search = {};
    Visit(search, id);
}

int32_t Using::AddDependency(const char* user, const char* used)
{
    UseEntry* userEntry = GetUse(user);
    UseEntry* usedEntry = GetUse(used);
    if (!userEntry || !usedEntry)
        return 0;

    DependNode** tail = &userEntry->depends;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->id == usedEntry->id)
            return 0;

    // The node pool is checked first, so a refused link changes no count either.
    if (!(s_dependsCount < DEPENDS_MAX)) {
        KESTRAVE_ASSERT_FAILED("s_dependsCount < DEPENDS_MAX", "");
        return 0;
    }
    ++userEntry->dependsCount;
    ++usedEntry->uses;
    DependNode* node = &s_DependNodes[s_dependsCount++];
    node->id = usedEntry->id;
    node->next = nullptr;
    *tail = node;

    CheckCycles(userEntry->id);
    return 0;
}

} // namespace Kestrave
