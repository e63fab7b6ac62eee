// Queries over an error chain: visiting, testing and collecting entries by category and code.
#include "System/Debug/ErrorStack.h"

namespace Kestrave::Debug {
namespace {

// Searches a linked error chain with one loop, Walk, which takes a test and an action and returns
// whether any entry matched. The ForEach functions pass a callback as the action, the Collect
// functions a push into a vector. Walk reads entry->next after the action has run, so a callback
// must not free the entry it is given.
template <typename Match, typename Visit> bool Walk(ErrorEntry* chain, Match matches, Visit visit)
{
    bool matched = false;
    for (ErrorEntry* entry = chain; entry != nullptr; entry = entry->next) {
        if (!matches(entry))
            continue;
        matched = true;
        visit(entry);
    }
    return matched;
}

// The callback may be null; the walk then only tells whether there is a match.
template <typename Match>
bool WalkWithCallback(ErrorEntry* chain, Match matches, ErrorCallback callback, void* user)
{
    return Walk(chain, matches, [&](ErrorEntry* entry) {
        if (callback != nullptr)
            callback(entry, user);
    });
}

} // namespace

// An entry must match both category and code.
bool ForEachError(ErrorEntry* chain, int32_t category, int32_t code, ErrorCallback callback,
                  void* user)
{
    return WalkWithCallback(
        chain, [&](ErrorEntry* e) { return e->category == category && e->code == code; }, callback,
        user);
}

bool ForEachErrorInCategory(ErrorEntry* chain, int32_t category, ErrorCallback callback, void* user)
{
    return WalkWithCallback(
        chain, [&](ErrorEntry* e) { return e->category == category; }, callback, user);
}

bool ForEachErrorWithCode(ErrorEntry* chain, int32_t code, ErrorCallback callback, void* user)
{
    return WalkWithCallback(
        chain, [&](ErrorEntry* e) { return e->code == code; }, callback, user);
}

// Without a callback this is a pure test, though it still walks the whole chain after a match.
bool HasErrorCode(ErrorEntry* chain, int32_t code)
{
    return ForEachErrorWithCode(chain, code, nullptr, nullptr);
}

// Matches are added in chain order behind what out already holds; it is not cleared. The pointers
// refer to the chain's own entries, so they are good only as long as those live.
bool CollectErrors(ErrorEntry* chain, int32_t category, int32_t code, std::vector<ErrorEntry*>& out)
{
    return Walk(
        chain, [&](ErrorEntry* e) { return e->category == category && e->code == code; },
        [&](ErrorEntry* e) { out.push_back(e); });
}

bool CollectErrorsInCategory(ErrorEntry* chain, int32_t category, std::vector<ErrorEntry*>& out)
{
    return Walk(
        chain, [&](ErrorEntry* e) { return e->category == category; },
        [&](ErrorEntry* e) { out.push_back(e); });
}

bool CollectErrorsWithCode(ErrorEntry* chain, int32_t code, std::vector<ErrorEntry*>& out)
{
    return Walk(
        chain, [&](ErrorEntry* e) { return e->code == code; },
        [&](ErrorEntry* e) { out.push_back(e); });
}

} // namespace Kestrave::Debug
