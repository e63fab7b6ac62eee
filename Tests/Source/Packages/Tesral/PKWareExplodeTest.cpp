// The dictionary codec's decoder against the test-side encoder: round trips in both literal modes
// and every dictionary size, cut streams, the room, and hand-made streams for each failure.
// The coded-literal tables are only checked against that encoder, which shares them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Packages/Tesral/SComp.h"
#include "SCompSupport.h"
#include "Support/PKWareEncoder.h"

namespace {

using namespace System_SComp;
using Bytes = std::vector<uint8_t>;
using TestSupport::PKWareImplode;
using TestSupport::PKWareWriter;

bool Explode(const Bytes& stream, uint32_t room, Bytes* out)
{
    out->assign(room + 1, 0xCC);
    uint32_t length = room;
    if (!ExplodePKWare(out->data(), &length, stream.data(), uint32_t(stream.size())))
        return false;
    // Nothing past the room is touched.
    EXPECT_EQ(0xCC, (*out)[room]);
    out->resize(length);
    return true;
}

Bytes Repetitive(size_t size)
{
    // Repeats at distances from 1 up to beyond 4 KiB, so every dictionary size is reached.
    Bytes out = TesralTest::MakeInput(TesralTest::Kind::Incompressible, 5000, 3);
    while (out.size() < size) {
        const size_t distance = 1 + (out.size() * 7919) % 4500;
        const size_t length = 2 + out.size() % 300;
        for (size_t n = 0; n < length && out.size() < size; ++n)
            out.push_back(distance <= out.size() ? out[out.size() - distance] : uint8_t(n));
    }
    out.resize(size);
    return out;
}

TEST(PKWareExplode, RoundTripsBothModesAndEveryDictionary)
{
    std::vector<Bytes> inputs = {Bytes{}, Bytes{0x41}, Repetitive(30000)};
    for (auto kind : TesralTest::kKinds)
        inputs.push_back(TesralTest::MakeInput(kind, 9000, 4));
    for (uint8_t mode : {0, 1}) {
        for (uint8_t bits : {4, 5, 6}) {
            for (const auto& input : inputs) {
                SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", bits " << int(bits)
                                                << ", " << input.size() << " bytes");
                const Bytes stream = PKWareImplode(input.data(), input.size(), mode, bits);
                Bytes out;
                ASSERT_TRUE(Explode(stream, uint32_t(input.size()), &out));
                EXPECT_EQ(input, out);
                // A larger room is fine: the decoded length is what was written.
                ASSERT_TRUE(Explode(stream, uint32_t(input.size()) + 100, &out));
                EXPECT_EQ(input, out);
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

TEST(PKWareExplode, CutStreamsAndShortRoomsFail)
{
    for (uint8_t mode : {0, 1}) {
        const Bytes input = TesralTest::MakeInput(TesralTest::Kind::Text, 2000, 8);
        const Bytes stream = PKWareImplode(input.data(), input.size(), mode, 5);
        Bytes out;
        for (size_t cut = 0; cut < stream.size(); ++cut) {
            const Bytes prefix(stream.begin(), stream.begin() + long(cut));
            EXPECT_FALSE(Explode(prefix, uint32_t(input.size()), &out)) << cut;
        }
        EXPECT_FALSE(Explode(stream, uint32_t(input.size() - 1), &out));
        EXPECT_FALSE(Explode(stream, 0, &out));
        // Through the dispatcher the same stream decodes behind its type byte.
        Bytes unit = {kTypePKWare};
        unit.insert(unit.end(), stream.begin(), stream.end());
        out.assign(input.size(), 0);
        uint32_t room = uint32_t(input.size());
        ASSERT_TRUE(Decompress(out.data(), &room, unit.data(), uint32_t(unit.size())));
        EXPECT_EQ(input, out);
    }
}

TEST(PKWareExplode, HandMadeStreams)
{
    // Each stream: mode 0, dictionary bits 4 unless the builder says otherwise.
    const struct
    {
        const char* name;
        uint8_t mode;
        uint8_t bits;
        void (*build)(PKWareWriter&);
        bool ok;
        Bytes expected;
    } cases[] = {
        {"end only", 0, 4, [](PKWareWriter& w) { w.End(); }, true, {}},
        {"overlapping copy",
         1,
         4,
         [](PKWareWriter& w) {
             w.Literal('a');
             w.Literal('b');
             w.Copy(5, 2);
             w.End();
         },
         true,
         {'a', 'b', 'a', 'b', 'a', 'b', 'a'}},
        {"two-byte copy reaches 256 back",
         0,
         4,
         [](PKWareWriter& w) {
             for (int n = 0; n < 256; ++n)
                 w.Literal(uint8_t(n));
             w.Copy(2, 256);
             w.End();
         },
         true,
         {}},
        {"longest copy", 0, 6,
         [](PKWareWriter& w) {
             w.Literal(7);
             w.Copy(518, 1);
             w.End();
         },
         true, Bytes(519, 7)},
        {"copy before the start",
         0,
         4,
         [](PKWareWriter& w) {
             w.Literal(1);
             w.Copy(3, 2);
             w.End();
         },
         false,
         {}},
        {"no end code", 0, 4, [](PKWareWriter& w) { w.Literal(1); }, false, {}},
        {"unknown literal mode", 2, 4, [](PKWareWriter& w) { w.End(); }, false, {}},
        {"dictionary bits 3", 0, 3, [](PKWareWriter& w) { w.End(); }, false, {}},
        {"dictionary bits 7", 0, 7, [](PKWareWriter& w) { w.End(); }, false, {}},
    };
    for (const auto& c : cases) {
        PKWareWriter writer(c.mode, c.bits);
        c.build(writer);
        Bytes out;
        const bool ok = Explode(writer.Bytes(), 600, &out);
        EXPECT_EQ(c.ok, ok) << c.name;
        if (ok && !c.expected.empty()) {
            EXPECT_EQ(c.expected, out) << c.name;
        }
    }

    // The farthest copy of each dictionary reaches its first byte.
    for (uint8_t bits : {4, 5, 6}) {
        const uint32_t dictionary = 64u << bits;
        PKWareWriter writer(0, bits);
        for (uint32_t n = 0; n < dictionary + 1; ++n)
            writer.Literal(uint8_t(n * 13 + 1));
        writer.Copy(3, dictionary);
        writer.End();
        Bytes out;
        ASSERT_TRUE(Explode(writer.Bytes(), dictionary + 4, &out)) << int(bits);
        ASSERT_EQ(dictionary + 4, out.size());
        EXPECT_EQ(out[1], out[dictionary + 1]);
        EXPECT_EQ(out[3], out[dictionary + 3]);
    }
}

} // namespace
