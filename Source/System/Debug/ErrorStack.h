// Per-thread error stack: the reason behind an ordinary failure.
//
// A function that fails returns false and first pushes a code, a text and a category onto the
// calling thread's stack. Each entry also carries a flattened text of the whole stack below it,
// newest first, so that the top entry alone explains the failure. A stack keeps at most 16
// entries. Records and texts are core-heap blocks released with free.
#pragma once

#include <cstdint>
#include <vector>

namespace Kestrave::Debug {

struct ErrorEntry
{
    ErrorEntry* next; // next older entry, null for the oldest
    int32_t depth;    // 0 on an empty stack, then one more than the entry below
    char* flatText;   // "[depth] err=code text=text\n" followed by the flat text below
    char* text;       // the text as pushed ("" for null)
    int32_t code;
    int32_t category;

    // The entry's flattened text; "" for null.
    static const char* GetText(const ErrorEntry* entry);
    // Same as ErrorStackPush.
    static ErrorEntry* Push(ErrorEntry* top, int32_t code, const char* text, int32_t category);
};

// Pushes onto the calling thread's stack; a null text counts as "".
void PushError(int32_t code, const char* text, int32_t category);

// Builds a new entry on any chain and returns the new top. With a top the new error moves into
// the top node itself (the old contents move one node down), so the top's address stays valid
// and is the result. Null while the stack is disabled (nothing is built).
ErrorEntry* ErrorStackPush(ErrorEntry* top, int32_t code, const char* text, int32_t category);

// Makes the entry the calling thread's top; a different current chain is freed first.
void ErrorStackSetTop(ErrorEntry* entry);
// Frees every entry of the chain with its texts; null is accepted.
void ErrorStackFree(ErrorEntry* chain);
// Process-wide switch; while it is 0 nothing is pushed.
void ErrorStackEnable(int32_t enable);

// The calling thread's newest entry, null when its stack is empty.
ErrorEntry* GetErrorStack();
// The calling thread's last core error code.
int32_t GetLastError();

// Queries over a chain, newest first; each answers true when at least one entry matched. The
// callback's result is ignored; a null callback only tests.
using ErrorCallback = bool (*)(ErrorEntry* entry, void* user);
bool ForEachError(ErrorEntry* chain, int32_t category, int32_t code, ErrorCallback callback,
                  void* user);
bool ForEachErrorInCategory(ErrorEntry* chain, int32_t category, ErrorCallback callback,
                            void* user);
bool ForEachErrorWithCode(ErrorEntry* chain, int32_t code, ErrorCallback callback, void* user);
bool HasErrorCode(ErrorEntry* chain, int32_t code);
// Append every matching entry, newest first.
bool CollectErrors(ErrorEntry* chain, int32_t category, int32_t code,
                   std::vector<ErrorEntry*>& out);
bool CollectErrorsInCategory(ErrorEntry* chain, int32_t category, std::vector<ErrorEntry*>& out);
bool CollectErrorsWithCode(ErrorEntry* chain, int32_t code, std::vector<ErrorEntry*>& out);

} // namespace Kestrave::Debug
