// Questions about whole stacks: a signature of a thread's stack (MD5 over its frames' addresses
// relative to their images) and the thread that stands inside a named function.
#include "quaver/DebugHelp.h"

#include "Platform/CommonCrypto/MD5.h"
#include "Platform/Dyld/Symbols.h"
#include "Platform/Mach/ThreadList.h"

namespace quaver {

namespace {

// Both queries read stacks through dbghelp_trace_stack, at most 50 frames each. On a deeper stack
// that leaves the 13 innermost and 37 outermost frames, so the middle counts for neither the
// digest nor the search.
constexpr uint32_t k_TraceCapacity = 50;
constexpr uint32_t k_MaxThreads = 1024;

} // namespace

void dbghelp_get_stack_signature(uint32_t thread, uint8_t digest[16])
{
    if (digest == nullptr) {
        return;
    }
    dbghelp_stack_frame frames[k_TraceCapacity];
    const uint32_t count = dbghelp_trace_stack(thread, 0, frames, k_TraceCapacity);
    uint8_t bytes[k_TraceCapacity * 8];
    for (uint32_t i = 0; i < count; ++i) {
        // Relative to the image, so the digest does not change with the load address; a frame in
        // no image counts as 0.
        const uint64_t relative = dbghelp_get_module_relative_address(frames[i].pc);
        for (int b = 0; b < 8; ++b) {
            // Low byte first: 0x1234 becomes 34 12 and six zeros.
            bytes[i * 8 + b] = static_cast<uint8_t>(relative >> (8 * b));
        }
    }
    Platform::CommonCrypto::MD5(bytes, uint64_t{count} * 8, digest);
}

uint32_t dbghelp_find_thread_with_symbol(const char* name)
{
    Platform::Dyld::SymbolFacts symbol;
    if (name == nullptr || !Platform::Dyld::FindProcessSymbol(name, &symbol)) {
        return 0;
    }
    // A symbol without a size matches at its start address only.
    const uint64_t span = symbol.size > 0 ? symbol.size : 1;
    uint32_t threads[k_MaxThreads];
    const uint32_t threadCount = Platform::Mach::ListThreads(threads, k_MaxThreads);
    for (uint32_t i = 0; i < threadCount; ++i) {
        dbghelp_stack_frame frames[k_TraceCapacity];
        const uint32_t count = dbghelp_trace_stack(threads[i], 0, frames, k_TraceCapacity);
        for (uint32_t f = 0; f < count; ++f) {
            // A call that ends a function returns to the address past it; the lookup address, one
            // less, still falls inside.
            const uint64_t address = dbghelp_frame_lookup_address(&frames[f]);
            if (address >= symbol.start && address - symbol.start < span) {
                return threads[i];
            }
        }
    }
    return 0;
}

} // namespace quaver
