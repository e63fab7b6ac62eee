// The dictionary codec's decoder (ExplodePKWare) against libdynamite over the same plain-literal
// streams: 4 MiB of word text compressed once with each dictionary size by the test-side
// encoder. Each benchmark decodes the three streams once per iteration into a buffer of the
// text's size; BM_Explode_Ratio alternates the two five times and reports the median of
// libdynamite's time over ours (above 1: faster than libdynamite).
#include <benchmark/benchmark.h>

extern "C" {
#include <libdynamite.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "Packages/Tesral/Codecs/SComp.h"
#include "Support/PKWareEncoder.h"

namespace {

constexpr size_t kTextSize = size_t(4) << 20;

// Text of words drawn from a vocabulary of 2,000 made-up words, frequent ones far more often
// (roughly as in prose), with punctuation and line breaks, so that both literals and copies of
// every reach occur.
std::vector<uint8_t> Prose(size_t size)
{
    std::mt19937 random(39);
    std::vector<std::string> words(2000);
    for (std::string& word : words) {
        const size_t length = 1 + random() % 6 + random() % 5;
        for (size_t n = 0; n < length; ++n)
            word += char('a' + random() % 26);
    }
    std::vector<uint8_t> text;
    text.reserve(size + 32);
    while (text.size() < size) {
        // The square of a uniform number makes low ranks frequent.
        const double u = double(random()) / double(std::mt19937::max());
        const std::string& word = words[size_t(u * u * double(words.size() - 1))];
        text.insert(text.end(), word.begin(), word.end());
        const uint32_t mark = random() % 40;
        text.push_back(mark == 0 ? '\n' : mark < 3 ? ',' : mark == 3 ? '.' : ' ');
    }
    text.resize(size);
    return text;
}

struct Streams
{
    std::vector<uint8_t> text;
    std::vector<std::vector<uint8_t>> streams;
};

const Streams& Inputs()
{
    static const Streams inputs = [] {
        Streams s;
        s.text = Prose(kTextSize);
        for (uint8_t bits : {4, 5, 6})
            s.streams.push_back(TestSupport::PKWareImplode(s.text.data(), s.text.size(), 0, bits));
        return s;
    }();
    return inputs;
}

bool ExplodeOurs(const std::vector<uint8_t>& stream, std::vector<uint8_t>* out)
{
    uint32_t length = uint32_t(out->size());
    return System_SComp::ExplodePKWare(out->data(), &length, stream.data(),
                                       uint32_t(stream.size())) &&
           length == out->size();
}

// libdynamite reads and writes through callbacks; these move bytes from and to memory, so both
// sides decode memory to memory.
struct DynamiteIO
{
    const std::vector<uint8_t>* in;
    size_t read;
    std::vector<uint8_t>* out;
    size_t written;
};

size_t DynamiteRead(void* buffer, size_t size, void* cookie)
{
    auto* io = static_cast<DynamiteIO*>(cookie);
    const size_t n = std::min(size, io->in->size() - io->read);
    std::memcpy(buffer, io->in->data() + io->read, n);
    io->read += n;
    return n;
}

size_t DynamiteWrite(void* buffer, size_t size, void* cookie)
{
    auto* io = static_cast<DynamiteIO*>(cookie);
    const size_t n = std::min(size, io->out->size() - io->written);
    std::memcpy(io->out->data() + io->written, buffer, n);
    io->written += n;
    return n;
}

bool ExplodeDynamite(const std::vector<uint8_t>& stream, std::vector<uint8_t>* out)
{
    DynamiteIO io = {&stream, 0, out, 0};
    return dynamite_explode(DynamiteRead, DynamiteWrite, &io) == DYNAMITE_SUCCESS &&
           io.written == out->size();
}

template <bool (*Explode)(const std::vector<uint8_t>&, std::vector<uint8_t>*)>
void DecodeAll(std::vector<uint8_t>* out)
{
    for (const auto& stream : Inputs().streams)
        if (!Explode(stream, out)) {
            std::fputs("explode benchmark: a stream did not decode\n", stderr);
            std::abort();
        }
}

void SetBytes(benchmark::State& state)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(3 * kTextSize));
}

void BM_Explode_Kestrave(benchmark::State& state)
{
    std::vector<uint8_t> out(kTextSize);
    Inputs(); // encoded before the clock runs
    for (auto _ : state)
        DecodeAll<ExplodeOurs>(&out);
    SetBytes(state);
}
BENCHMARK(BM_Explode_Kestrave)->Unit(benchmark::kMillisecond);

void BM_Explode_libdynamite(benchmark::State& state)
{
    std::vector<uint8_t> out(kTextSize);
    Inputs(); // encoded before the clock runs
    for (auto _ : state)
        DecodeAll<ExplodeDynamite>(&out);
    SetBytes(state);
}
BENCHMARK(BM_Explode_libdynamite)->Unit(benchmark::kMillisecond);

void BM_Explode_Ratio(benchmark::State& state)
{
    std::vector<uint8_t> ours(kTextSize);
    std::vector<uint8_t> theirs(kTextSize);
    const Streams& inputs = Inputs();
    // Both decoders give the text back before either is timed.
    for (const auto& stream : inputs.streams)
        if (!ExplodeOurs(stream, &ours) || ours != inputs.text ||
            !ExplodeDynamite(stream, &theirs) || theirs != inputs.text) {
            state.SkipWithError("the decoders do not agree with the text");
            return;
        }
    for (auto _ : state)
        state.counters["ratio"] = TesralBench::MedianSpeedup(
            [&] { DecodeAll<ExplodeOurs>(&ours); }, [&] { DecodeAll<ExplodeDynamite>(&theirs); });
    size_t stored = 0;
    for (const auto& stream : inputs.streams)
        stored += stream.size();
    state.counters["stream_mib"] = double(stored) / double(1 << 20);
}
BENCHMARK(BM_Explode_Ratio)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
