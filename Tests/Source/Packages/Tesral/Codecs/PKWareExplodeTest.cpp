// The dictionary codec's decoder: a published known answer, the code tables, streams of every
// copy length and reach and greedy round trips in both literal modes and every dictionary size,
// each plain-literal stream also decoded by libdynamite (a decoder written elsewhere, which reads
// only that mode), and a table of damaged streams.
#include <gtest/gtest.h>

extern "C" {
#include <libdynamite.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "Packages/Tesral/Codecs/PKWareFormat.h"
#include "Packages/Tesral/Codecs/SComp.h"
#include "Support/PKWareEncoder.h"
#include "Support/SCompSupport.h"
#include "System/Debug/ErrorStack.h"

namespace {

using namespace System_SComp;
using Bytes = std::vector<uint8_t>;
using TestSupport::PKWareImplode;
using TestSupport::PKWareWriter;

// Decodes into a room with a guard byte behind it, which must stay untouched.
bool Explode(const Bytes& stream, uint32_t room, Bytes* out)
{
    // An exact-size copy, so that a read past the stream's end is caught by the sanitizer.
    const std::unique_ptr<uint8_t[]> input(new uint8_t[stream.size() + (stream.empty() ? 1 : 0)]);
    if (!stream.empty())
        std::memcpy(input.get(), stream.data(), stream.size());
    out->assign(room + 1, 0xCC);
    uint32_t length = room;
    const bool ok = ExplodePKWare(out->data(), &length, input.get(), uint32_t(stream.size()));
    EXPECT_EQ(0xCC, (*out)[room]);
    out->resize(ok ? length : 0);
    return ok;
}

struct DynamiteIO
{
    const Bytes* in = nullptr;
    size_t read = 0;
    Bytes out;
};

// Decodes a stream with libdynamite.
bool DynamiteExplode(const Bytes& stream, Bytes* out)
{
    DynamiteIO io;
    io.in = &stream;
    const auto reader = [](void* buffer, size_t size, void* cookie) -> size_t {
        auto* state = static_cast<DynamiteIO*>(cookie);
        const size_t n = std::min(size, state->in->size() - state->read);
        std::memcpy(buffer, state->in->data() + state->read, n);
        state->read += n;
        return n;
    };
    const auto writer = [](void* buffer, size_t size, void* cookie) -> size_t {
        auto* state = static_cast<DynamiteIO*>(cookie);
        auto* bytes = static_cast<const uint8_t*>(buffer);
        state->out.insert(state->out.end(), bytes, bytes + size);
        return size;
    };
    const DynamiteResult result = dynamite_explode(reader, writer, &io);
    *out = std::move(io.out);
    return result == DYNAMITE_SUCCESS;
}

// Decodes with ours and, for plain literals, with libdynamite; both must give the expected bytes.
void ExpectDecodes(const Bytes& stream, const Bytes& expected)
{
    Bytes out;
    ASSERT_TRUE(Explode(stream, uint32_t(expected.size()), &out));
    EXPECT_EQ(expected, out);
    // A larger room is fine: the decoded length is what was written.
    ASSERT_TRUE(Explode(stream, uint32_t(expected.size()) + 100, &out));
    EXPECT_EQ(expected, out);
    if (stream[0] == PKWare::kLiteralsPlain) {
        Bytes theirs;
        ASSERT_TRUE(DynamiteExplode(stream, &theirs));
        EXPECT_EQ(expected, theirs);
    }
}

const Kestrave::Debug::ErrorEntry* TopError()
{
    return Kestrave::Debug::GetErrorStack();
}

TEST(PKWareExplode, KnownAnswer)
{
    const Bytes stream = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
    const std::string expected = "AIAIAIAIAIAIA";
    Bytes out;
    ASSERT_TRUE(Explode(stream, 100, &out));
    EXPECT_EQ(expected, std::string(out.begin(), out.end()));
    ASSERT_TRUE(DynamiteExplode(stream, &out));
    EXPECT_EQ(expected, std::string(out.begin(), out.end()));

    Bytes unit = {kTypePKWare};
    unit.insert(unit.end(), stream.begin(), stream.end());
    char room[32] = {};
    uint32_t length = sizeof(room);
    ASSERT_TRUE(Decompress(room, &length, unit.data(), uint32_t(unit.size())));
    EXPECT_EQ(expected, std::string(room, length));
}

// The three tables are complete prefix codes: the sum of 2^-length over the symbols is exactly 1,
// so a mistyped length shows at once.
TEST(PKWareExplode, CodeTablesAreComplete)
{
    const auto kraft = [](const auto& lengths) {
        uint64_t sum = 0;
        for (uint8_t length : lengths) {
            EXPECT_GE(length, 1);
            EXPECT_LE(length, 16);
            sum += uint64_t(1) << (16 - length);
        }
        return sum;
    };
    EXPECT_EQ(uint64_t(1) << 16, kraft(PKWare::kLengthCodeBits));
    EXPECT_EQ(uint64_t(1) << 16, kraft(PKWare::kDistanceCodeBits));
    EXPECT_EQ(uint64_t(1) << 16, kraft(PKWare::kLiteralCodeBits));
    // The length bases with their extra bits cover 2 to 519 once each.
    std::vector<int> seen(520, 0);
    for (const auto& symbol : PKWare::kLengthSymbols)
        for (uint32_t extra = 0; extra < 1u << symbol.extraBits; ++extra)
            ++seen.at(symbol.base + extra);
    for (uint32_t length = 2; length < seen.size(); ++length)
        EXPECT_EQ(1, seen[length]) << length;
}

// Hand-made token streams: every copy length from 2 to 518, copies reaching the dictionary's
// first byte and overlapping copies, in both literal modes and every dictionary size.
TEST(PKWareExplode, EveryLengthAndReach)
{
    for (uint8_t mode : {0, 1}) {
        for (uint8_t bits : {4, 5, 6}) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", bits " << int(bits));
            const uint32_t dictionary = 64u << bits;
            PKWareWriter writer(mode, bits);
            Bytes expected;
            const auto literal = [&](uint8_t byte) {
                writer.Literal(byte);
                expected.push_back(byte);
            };
            const auto copy = [&](uint32_t length, uint32_t distance) {
                writer.Copy(length, distance);
                for (uint32_t n = 0; n < length; ++n)
                    expected.push_back(expected[expected.size() - distance]);
            };
            for (uint32_t n = 0; n < dictionary; ++n)
                literal(uint8_t(n * 131 + n / 256));
            copy(2, 256);
            copy(3, dictionary);
            copy(2, 1);
            for (uint32_t length = 2; length <= 518; ++length) {
                const uint32_t reach = length == 2 ? 256 : dictionary;
                copy(length, 1 + (length * 37) % reach);
                literal(uint8_t(length));
            }
            copy(518, dictionary);
            copy(518, 3);
            writer.End();
            ExpectDecodes(writer.Bytes(), expected);
        }
    }
}

Bytes Repetitive(size_t size)
{
    // Repeats at distances from 1 up to beyond 4 KiB, so every dictionary size is reached.
    Bytes out = TesralTest::MakeInput(TesralTest::Kind::Incompressible, 5000, 3);
    while (out.size() < size) {
        const size_t distance = 1 + (out.size() * 7919) % 4500;
        const size_t length = 2 + out.size() % 600;
        for (size_t n = 0; n < length && out.size() < size; ++n)
            out.push_back(distance <= out.size() ? out[out.size() - distance] : uint8_t(n));
    }
    out.resize(size);
    return out;
}

TEST(PKWareExplode, GreedyRoundTrips)
{
    std::vector<Bytes> inputs = {Bytes{}, Bytes{0x41}, Bytes(3000, 'x'), Repetitive(30000)};
    for (auto kind : TesralTest::kKinds)
        inputs.push_back(TesralTest::MakeInput(kind, 9000, 4));
    for (uint8_t mode : {0, 1}) {
        for (uint8_t bits : {4, 5, 6}) {
            for (const auto& input : inputs) {
                SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", bits " << int(bits)
                                                << ", " << input.size() << " bytes");
                ExpectDecodes(PKWareImplode(input.data(), input.size(), mode, bits), input);
            }
        }
    }
    // Coded literals make text shorter than plain ones; a larger dictionary finds far repeats.
    const Bytes text = TesralTest::MakeInput(TesralTest::Kind::Text, 9000, 4);
    EXPECT_LT(PKWareImplode(text.data(), text.size(), 1, 6).size(),
              PKWareImplode(text.data(), text.size(), 0, 6).size());
    const Bytes far = Repetitive(30000);
    EXPECT_LT(PKWareImplode(far.data(), far.size(), 0, 6).size(),
              PKWareImplode(far.data(), far.size(), 0, 4).size());
}

Bytes Stream(uint8_t mode, uint8_t bits, void (*build)(PKWareWriter&))
{
    PKWareWriter writer(mode, bits);
    build(writer);
    return writer.Bytes();
}

TEST(PKWareExplode, DamagedStreamsFail)
{
    const Bytes text = TesralTest::MakeInput(TesralTest::Kind::Text, 2000, 8);
    const Bytes whole = PKWareImplode(text.data(), text.size(), 1, 5);
    const auto cut = [&](size_t length) {
        return Bytes(whole.begin(), whole.begin() + long(length));
    };
    const struct
    {
        const char* name;
        Bytes stream;
        uint32_t room;
        const char* reason;
    } cases[] = {
        {"empty", {}, 10, "bad stream header"},
        {"header only half", {0}, 10, "bad stream header"},
        {"literal mode 2", Stream(2, 4, [](PKWareWriter& w) { w.End(); }), 10, "bad stream header"},
        {"dictionary bits 3", Stream(0, 3, [](PKWareWriter& w) { w.End(); }), 10,
         "bad stream header"},
        {"dictionary bits 7", Stream(0, 7, [](PKWareWriter& w) { w.End(); }), 10,
         "bad stream header"},
        {"header without tokens", {0, 4}, 10, "stream ends before its end code"},
        {"no end code", Stream(0, 4, [](PKWareWriter& w) { w.Literal(1); }), 10,
         "stream ends before its end code"},
        {"end code cut", cut(whole.size() - 1), 4000, "stream ends before its end code"},
        {"cut in the middle", cut(whole.size() / 2), 4000, "stream ends before its end code"},
        {"copy before the start",
         Stream(0, 4,
                [](PKWareWriter& w) {
                    w.Literal(1);
                    w.Copy(3, 2);
                    w.End();
                }),
         10, "copy from before the start of the output"},
        {"copy from an empty output",
         Stream(1, 6,
                [](PKWareWriter& w) {
                    w.Copy(2, 1);
                    w.End();
                }),
         10, "copy from before the start of the output"},
        {"literal past the room",
         Stream(0, 4,
                [](PKWareWriter& w) {
                    for (int n = 0; n < 11; ++n)
                        w.Literal(uint8_t(n));
                    w.End();
                }),
         10, "output larger than the room"},
        {"copy past the room",
         Stream(0, 4,
                [](PKWareWriter& w) {
                    w.Literal(1);
                    w.Copy(10, 1);
                    w.End();
                }),
         10, "output larger than the room"},
        {"whole stream, room one short", whole, uint32_t(text.size() - 1),
         "output larger than the room"},
        {"whole stream, no room", whole, 0, "output larger than the room"},
    };
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_FALSE(Explode(c.stream, c.room, &out)) << c.name;
        ASSERT_NE(nullptr, TopError()) << c.name;
        EXPECT_EQ(kErrorFileInvalid, TopError()->code) << c.name;
        EXPECT_EQ(kErrorCategory, TopError()->category) << c.name;
        EXPECT_EQ(std::string("System_SComp::ExplodePKWare - ") + c.reason, TopError()->text)
            << c.name;
    }

    // Every cut of a stream fails, in both modes; through the dispatcher the whole one decodes.
    for (uint8_t mode : {0, 1}) {
        const Bytes stream = PKWareImplode(text.data(), text.size(), mode, 5);
        Bytes out;
        for (size_t length = 0; length < stream.size(); ++length)
            EXPECT_FALSE(Explode(Bytes(stream.begin(), stream.begin() + long(length)),
                                 uint32_t(text.size()), &out))
                << length;
        Bytes unit = {kTypePKWare};
        unit.insert(unit.end(), stream.begin(), stream.end());
        out.assign(text.size(), 0);
        uint32_t room = uint32_t(text.size());
        ASSERT_TRUE(Decompress(out.data(), &room, unit.data(), uint32_t(unit.size())));
        EXPECT_EQ(text, out);
    }
}

} // namespace
