// The compression dispatcher with the list {(0x02, 0)} against zlib's compress2 and uncompress at
// the same (default) level, over 16 KiB units of a mixed 64 MiB corpus. Each benchmark passes the
// whole corpus once per iteration; BM_SComp_Ratio alternates the two five times and reports the
// median speed ratios (zlib time / our time, so above 1 means faster than zlib).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "BenchTiming.h"
#include "Packages/Tesral/Codecs/SComp.h"

namespace {

// Builds one repeatable corpus, cuts it into equal units and times two codecs packing and
// unpacking them. The corpus and both packed forms are function-local statics, built on first use
// and then shared. A packed unit keeps the slot position of its source unit, and its recorded
// length is what the decompressor needs to read it back. The compression benchmarks write into
// buffers of their own, so the shared packed data stays unchanged while it is being timed.
constexpr size_t kUnit = 16384;
constexpr size_t kCorpus = size_t(64) << 20;
constexpr size_t kUnits = kCorpus / kUnit;
constexpr System_SComp::MethodPair kList[] = {{System_SComp::kTypeZlib, 0}};

// Units of text, zero-heavy tables, small-alphabet bytes and incompressible bytes in turn.
const std::vector<uint8_t>& Corpus()
{
    static const std::vector<uint8_t> corpus = [] {
        std::vector<uint8_t> bytes(kCorpus);
        // The fixed seed gives the same corpus on each run, so sizes and speeds can be compared
        // between runs.
        std::mt19937 random(2024);
        static const char* words[] = {"archive ", "member ", "sector ",   "table ", "hash\n",
                                      "the ",     "of ",     "block ",    "name ",  "0x1F ",
                                      "error ",   "read ",   "position ", "size ",  "key "};
        for (size_t u = 0; u < kUnits; ++u) {
            uint8_t* unit = bytes.data() + u * kUnit;
            size_t n = 0;
            switch (u % 4) {
            case 0:
                // The bound 15 is the number of words above and must change with the list. The
                // last word is cut off where the unit ends.
                while (n < kUnit)
                    for (const char* w = words[random() % 15]; *w && n < kUnit; ++w)
                        unit[n++] = uint8_t(*w);
                break;
            case 1:
                for (; n < kUnit; ++n)
                    unit[n] = (n % 16 < 10) ? 0 : uint8_t(random() % 64);
                break;
            case 2:
                for (; n < kUnit; ++n)
                    unit[n] = uint8_t('a' + random() % 12);
                break;
            default:
                for (; n < kUnit; ++n)
                    unit[n] = uint8_t(random());
                break;
            }
        }
        return bytes;
    }();
    return corpus;
}

// Compressed units, each with its length; a unit that does not shrink is stored raw.
struct Units
{
    // Each unit owns a full kUnit slot at u * kUnit, so a raw unit still fits and no offset table
    // is needed.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kCorpus);
    std::vector<uint32_t> lengths = std::vector<uint32_t>(kUnits);
};

void CompressOurs(Units* out)
{
    const auto& corpus = Corpus();
    for (size_t u = 0; u < kUnits; ++u) {
        uint32_t length = kUnit;
        bool needsChecksum = false;
        System_SComp::Compress(out->bytes.data() + u * kUnit, &length, &needsChecksum,
                               corpus.data() + u * kUnit, kUnit, 1, kList);
        out->lengths[u] = length;
    }
}

void CompressZlib(Units* out)
{
    const auto& corpus = Corpus();
    for (size_t u = 0; u < kUnits; ++u) {
        // One byte less than the unit, so compress2 fails rather than return a result that saves
        // nothing. The test below also turns away 16383 bytes, since 16383 + 1 reaches kUnit, so
        // the longest result kept is 16382. A length of kUnit therefore always means raw.
        uLongf length = kUnit - 1;
        uint8_t* dest = out->bytes.data() + u * kUnit;
        if (compress2(dest, &length, corpus.data() + u * kUnit, kUnit, Z_DEFAULT_COMPRESSION) !=
                Z_OK ||
            length + 1 >= kUnit) {
            std::memcpy(dest, corpus.data() + u * kUnit, kUnit);
            length = kUnit;
        }
        out->lengths[u] = uint32_t(length);
    }
}

void DecompressOurs(const Units& in, std::vector<uint8_t>* out)
{
    for (size_t u = 0; u < kUnits; ++u) {
        uint32_t room = kUnit;
        System_SComp::Decompress(out->data() + u * kUnit, &room, in.bytes.data() + u * kUnit,
                                 in.lengths[u]);
    }
}

void DecompressZlib(const Units& in, std::vector<uint8_t>* out)
{
    for (size_t u = 0; u < kUnits; ++u) {
        uint8_t* dest = out->data() + u * kUnit;
        // Only the raw fallback of CompressZlib records a full length. Such bytes are not a zlib
        // stream, so uncompress must not see them.
        if (in.lengths[u] == kUnit) {
            std::memcpy(dest, in.bytes.data() + u * kUnit, kUnit);
            continue;
        }
        uLongf room = kUnit;
        uncompress(dest, &room, in.bytes.data() + u * kUnit, in.lengths[u]);
    }
}

const Units& OurUnits()
{
    // Callers fetch this before their timing loop, which keeps the one-off compression out of the
    // decompression time.
    static const Units units = [] {
        Units u;
        CompressOurs(&u);
        return u;
    }();
    return units;
}

const Units& ZlibUnits()
{
    static const Units units = [] {
        Units u;
        CompressZlib(&u);
        return u;
    }();
    return units;
}

void SetBytes(benchmark::State& state)
{
    // Counts uncompressed bytes in both directions, so throughput does not depend on how well a
    // codec packs.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCorpus));
}

void BM_SComp_Compress_Kestrave(benchmark::State& state)
{
    Units units;
    for (auto _ : state)
        CompressOurs(&units);
    SetBytes(state);
}
BENCHMARK(BM_SComp_Compress_Kestrave)->Unit(benchmark::kMillisecond);

void BM_SComp_Compress_zlib(benchmark::State& state)
{
    Units units;
    for (auto _ : state)
        CompressZlib(&units);
    SetBytes(state);
}
BENCHMARK(BM_SComp_Compress_zlib)->Unit(benchmark::kMillisecond);

void BM_SComp_Decompress_Kestrave(benchmark::State& state)
{
    std::vector<uint8_t> out(kCorpus);
    const auto& units = OurUnits();
    for (auto _ : state)
        DecompressOurs(units, &out);
    SetBytes(state);
}
BENCHMARK(BM_SComp_Decompress_Kestrave)->Unit(benchmark::kMillisecond);

void BM_SComp_Decompress_zlib(benchmark::State& state)
{
    std::vector<uint8_t> out(kCorpus);
    const auto& units = ZlibUnits();
    for (auto _ : state)
        DecompressZlib(units, &out);
    SetBytes(state);
}
BENCHMARK(BM_SComp_Decompress_zlib)->Unit(benchmark::kMillisecond);

using TesralBench::Median;
using TesralBench::Seconds;

void BM_SComp_Ratio(benchmark::State& state)
{
    Units ours;
    Units theirs;
    std::vector<uint8_t> out(kCorpus);
    // Fetching both packed forms here also builds the corpus, so none of that set-up falls into
    // the first timed round.
    const auto& ourUnits = OurUnits();
    const auto& zlibUnits = ZlibUnits();
    for (auto _ : state) {
        std::vector<double> compressRatios;
        std::vector<double> decompressRatios;
        for (int round = 0; round < 5; ++round) {
            // Both codecs run back to back within a round, so a slow drift in machine speed
            // affects both sides of a ratio. If zlib takes 1.2 s and ours 0.8 s, the ratio is 1.5.
            const double a = Seconds([&] { CompressOurs(&ours); });
            const double b = Seconds([&] { CompressZlib(&theirs); });
            compressRatios.push_back(b / a);
            const double c = Seconds([&] { DecompressOurs(ourUnits, &out); });
            const double d = Seconds([&] { DecompressZlib(zlibUnits, &out); });
            decompressRatios.push_back(d / c);
        }
        state.counters["compress_ratio"] = Median(compressRatios);
        state.counters["decompress_ratio"] = Median(decompressRatios);
    }
    size_t ourBytes = 0;
    size_t zlibBytes = 0;
    for (size_t u = 0; u < kUnits; ++u) {
        ourBytes += ourUnits.lengths[u];
        zlibBytes += zlibUnits.lengths[u];
    }
    // Our size over zlib's, the other way round from the speed ratios: below 1 means our output is
    // smaller. Raw units count with their full 16384 bytes.
    state.counters["size_ratio"] = double(ourBytes) / double(zlibBytes);
}
// One iteration already holds five rounds, and a further one would only overwrite the counters.
BENCHMARK(BM_SComp_Ratio)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
