// MD5 and SHA-1 of 1 MiB buffers against OpenSSL's EVP digests; SHA-1 also per block transform.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "Alternating.h"
#include "Packages/Util/MD5.h"
#include "Packages/Util/SHA1.h"
#include "Packages/Util/SHA1Paths.h"

namespace {

// Digests one shared 1 MiB buffer with the Kestrave hashes and with OpenSSL. The plain benchmarks
// time each side on its own, SHA1On repeats the SHA-1 one with a forced block transform, and
// AgainstEvp hands both sides to RunAlternating for a ratio. Buffer() is filled on first use, so
// the benchmarks touch it before timing begins.
constexpr size_t kBufferSize = 1 << 20;

const std::vector<uint8_t>& Buffer()
{
    // The lambda runs once, on the first call; later calls return the same bytes, so both
    // libraries hash identical input.
    static const std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> bytes(kBufferSize);
        uint32_t x = 1;
        for (auto& b : bytes) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return bytes;
    }();
    return buffer;
}

// One digest of the buffer through OpenSSL's EVP interface.
void EvpDigest(EVP_MD_CTX* context, const EVP_MD* md)
{
    const auto& buffer = Buffer();
    // EVP_MAX_MD_SIZE holds any EVP digest, so the same function serves the 16 bytes of MD5 and
    // the 20 of SHA-1.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Initialising again resets the context, so one context serves all iterations and its
    // allocation stays out of the timing.
    EVP_DigestInit_ex(context, md, nullptr);
    EVP_DigestUpdate(context, buffer.data(), buffer.size());
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
}

void Evp(benchmark::State& state, const EVP_MD* md)
{
    // The result is dropped on purpose: the call only makes sure the buffer is filled before the
    // timed loop.
    Buffer();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (auto _ : state)
        EvpDigest(context, md);
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferSize));
}

void BM_MD5_Kestrave(benchmark::State& state)
{
    const auto& buffer = Buffer();
    uint8_t digest[Kestrave::Util::MD5::SIZE];
    for (auto _ : state) {
        Kestrave::Util::MD5::Compute(digest, buffer.data(), int32_t(buffer.size()));
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferSize));
}
BENCHMARK(BM_MD5_Kestrave);

void BM_MD5_OpenSSL_EVP(benchmark::State& state)
{
    Evp(state, EVP_md5());
}
BENCHMARK(BM_MD5_OpenSSL_EVP);

void BM_SHA1_Kestrave(benchmark::State& state)
{
    const auto& buffer = Buffer();
    uint8_t digest[Kestrave::Util::SHA1::SIZE];
    for (auto _ : state) {
        Kestrave::Util::SHA1::Compute(digest, buffer.data(), int32_t(buffer.size()));
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferSize));
}
BENCHMARK(BM_SHA1_Kestrave);

void BM_SHA1_OpenSSL_EVP(benchmark::State& state)
{
    Evp(state, EVP_sha1());
}
BENCHMARK(BM_SHA1_OpenSSL_EVP);

// Each block transform on its own, for comparison with the automatic choice above.
void SHA1On(benchmark::State& state, Kestrave::Util::System_Hash::SHA1Path path)
{
    // The choice of transform is shared state that Compute picks up, not an argument to it. When
    // the processor lacks the instructions the benchmark is reported as skipped.
    if (!Kestrave::Util::System_Hash::UseSHA1Path(path)) {
        state.SkipWithError("this processor cannot run the transform");
        return;
    }
    // Runs the whole benchmark body, timed loop included, under the forced transform.
    BM_SHA1_Kestrave(state);
    // Goes back to the automatic choice; otherwise benchmarks that run later would keep the forced
    // transform.
    Kestrave::Util::System_Hash::ChooseSHA1Path();
}
BENCHMARK_CAPTURE(SHA1On, Portable, Kestrave::Util::System_Hash::SHA1Path::Portable)
    ->Name("BM_SHA1_Kestrave_Portable");
BENCHMARK_CAPTURE(SHA1On, Ssse3, Kestrave::Util::System_Hash::SHA1Path::Ssse3)
    ->Name("BM_SHA1_Kestrave_Ssse3");
BENCHMARK_CAPTURE(SHA1On, Avx2, Kestrave::Util::System_Hash::SHA1Path::Avx2)
    ->Name("BM_SHA1_Kestrave_Avx2");
BENCHMARK_CAPTURE(SHA1On, Avx512, Kestrave::Util::System_Hash::SHA1Path::Avx512)
    ->Name("BM_SHA1_Kestrave_Avx512");
BENCHMARK_CAPTURE(SHA1On, Extensions, Kestrave::Util::System_Hash::SHA1Path::Extensions)
    ->Name("BM_SHA1_Kestrave_Extensions");

// Ours and OpenSSL's by turns on the same buffer; the counters hold the ratio.
template <typename Ours> void AgainstEvp(benchmark::State& state, Ours ours, const EVP_MD* md)
{
    // Ours goes first in the first turn, so without this call that turn would also pay for filling
    // the buffer.
    Buffer();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // With one operation per turn, the counters give nanoseconds per whole 1 MiB digest.
    BenchSupport::RunAlternating(
        state, ours, [&] { EvpDigest(context, md); }, 1);
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferSize));
}

// One digest of the buffer with ours.
template <typename Hash> void OursOnBuffer()
{
    // Hash needs a SIZE constant and a static Compute taking the output, the data and an int32_t
    // length; 1 MiB fits that length easily.
    uint8_t digest[Hash::SIZE];
    Hash::Compute(digest, Buffer().data(), int32_t(kBufferSize));
    benchmark::DoNotOptimize(digest);
}

void BM_MD5_Alternating_OpenSSL_EVP(benchmark::State& state)
{
    AgainstEvp(state, &OursOnBuffer<Kestrave::Util::MD5>, EVP_md5());
}
BENCHMARK(BM_MD5_Alternating_OpenSSL_EVP);

void BM_SHA1_Alternating_OpenSSL_EVP(benchmark::State& state)
{
    AgainstEvp(state, &OursOnBuffer<Kestrave::Util::SHA1>, EVP_sha1());
}
BENCHMARK(BM_SHA1_Alternating_OpenSSL_EVP);

} // namespace
