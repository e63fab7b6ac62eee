// Ends the region that SHA1TargetBegin.h started.
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#undef KESTRAVE_SHA1_PRAGMA
#undef KESTRAVE_SHA1_PRAGMA_TEXT
