// Assertion dispatch: the one place every module of the program reports a broken invariant.
//
// A failed assertion hands its expression text, message, source file and line to the single
// installed handler. Only the first failure in progress reaches the handler: a failure raised
// inside the handler, or on another thread while the handler runs, returns at once. The hook is
// the default handler (Debug/Debug/AssertHandler.h), which logs the failure and ends the process,
// from the first static initialiser on: the core's start-up object installs it before any other
// initialiser runs. Until then the hook is a minimal handler that writes the same line to standard
// error only and aborts. With no handler installed (a null hook) an assertion does nothing and the
// caller continues with its own failure path.
#pragma once

#include <cstdint>

namespace Kestrave::Debug {

using AssertHandler = void (*)(const char* expression, const char* message, const char* sourceFile,
                               int32_t line);

// Dispatches one failure to the installed handler (see above). Returns when the handler returns or
// was not called.
void AssertionFailed(const char* expression, const char* message, const char* sourceFile,
                     int32_t line);
// The same with an empty message.
void AssertionFailed(const char* expression, const char* sourceFile, int32_t line);

// Replaces the hook; null removes it. Returns the previous hook.
AssertHandler SetAssertHandler(AssertHandler handler);
AssertHandler GetAssertHandler();

} // namespace Kestrave::Debug

// Checks an invariant; the expression text is passed as written. Active in every build.
#define KESTRAVE_ASSERT(expr)                                                                      \
    ((expr) ? (void)0 : ::Kestrave::Debug::AssertionFailed(#expr, "", __FILE__, __LINE__))
#define KESTRAVE_ASSERT_MSG(expr, msg)                                                             \
    ((expr) ? (void)0 : ::Kestrave::Debug::AssertionFailed(#expr, (msg), __FILE__, __LINE__))
// Reports a failure whose expression text is given directly.
#define KESTRAVE_ASSERT_FAILED(exprText, msg)                                                      \
    ::Kestrave::Debug::AssertionFailed((exprText), (msg), __FILE__, __LINE__)
