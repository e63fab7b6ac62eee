// Compiles the functions that follow for the instruction sets that KESTRAVE_SHA1_TARGET names (a
// string such as "avx2,bmi"), under GCC (its target pragma) and clang (a target attribute on every
// function); SHA1TargetEnd.h ends the region. Include the intrinsics headers before this one, so
// that they keep their own targets. Deliberately without an include guard: one region per use.
#define KESTRAVE_SHA1_PRAGMA_TEXT(text) #text
#define KESTRAVE_SHA1_PRAGMA(text) _Pragma(KESTRAVE_SHA1_PRAGMA_TEXT(text))
#if defined(__clang__)
KESTRAVE_SHA1_PRAGMA(clang attribute push(__attribute__((target(KESTRAVE_SHA1_TARGET))),
                                          apply_to = function))
#else
#pragma GCC push_options
KESTRAVE_SHA1_PRAGMA(GCC target(KESTRAVE_SHA1_TARGET))
#endif
