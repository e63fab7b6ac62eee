// Copies into large download blocks with stores that bypass the cache.
#include <cstdint>
#include <cstring>

#include "Platform/UrlLoading/UrlLoading.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace Platform::UrlLoading {

void CopyUncached(void* target, const void* source, size_t length)
{
#if defined(__x86_64__)
    auto* to = static_cast<uint8_t*>(target);
    const auto* from = static_cast<const uint8_t*>(source);
    // Streaming stores write whole aligned 16-byte units: the head up to the first such unit and
    // the tail after the last go through the cache.
    const size_t head = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
    if (length < head + 64) {
        memcpy(to, from, length);
        return;
    }
    memcpy(to, from, head);
    to += head;
    from += head;
    length -= head;
    for (; length >= 64; to += 64, from += 64, length -= 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
    }
    memcpy(to, from, length);
    // Streaming stores are weakly ordered: they are made visible before the copy returns, so that
    // whatever hands the block to another thread afterwards orders them as it orders plain stores.
    _mm_sfence();
#else
    memcpy(target, source, length);
#endif
}

} // namespace Platform::UrlLoading
