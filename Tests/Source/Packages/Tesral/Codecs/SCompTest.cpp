// The compression dispatcher: its rules as a table, round trips of every method list, plain-zlib
// compatibility of zlib units, the sparse codec's bounds and the per-thread zlib arena.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Tesral/Codecs/SComp.h"
#include "Support/AssertRecorder.h"
#include "Support/PKWareEncoder.h"
#include "Support/SCompSupport.h"
#include "System/Debug/ErrorStack.h"

namespace {

using namespace System_SComp;
using Bytes = std::vector<uint8_t>;
using TesralTest::Kind;

// The outcome of one CompressList call. On success bytes holds either a unit that starts with its
// type byte or, when nothing shortened the source, the plain source; after a failure it is empty.
struct Compressed
{
    bool ok = false;
    Bytes bytes;
    bool needsChecksum = false;
};

// Gives Compress a destination exactly as long as the source, the smallest it accepts, then trims
// it to the reported size. A result as long as the source is therefore raw, and a shorter one
// starts with its type byte.
Compressed CompressList(const Bytes& source, const std::vector<MethodPair>& list)
{
    Compressed result;
    result.bytes.resize(source.size());
    uint32_t size = uint32_t(source.size());
    result.ok = Compress(result.bytes.data(), &size, &result.needsChecksum, source.data(),
                         uint32_t(source.size()), uint32_t(list.size()), list.data());
    result.bytes.resize(result.ok ? size : 0);
    return result;
}

// Offers room bytes and trims out to the size Decompress reports. The 0xCC fill makes a byte that
// is counted but never written differ from an expected zero. After a failure out still holds room
// bytes of no meaning.
bool DecompressTo(const Bytes& unit, uint32_t room, Bytes* out)
{
    out->assign(room, 0xCC);
    uint32_t size = room;
    if (!Decompress(out->data(), &size, unit.data(), uint32_t(unit.size())))
        return false;
    out->resize(size);
    return true;
}

const Kestrave::Debug::ErrorEntry* TopError()
{
    return Kestrave::Debug::GetErrorStack();
}

// Runs the sparse codec alone, without the type byte the dispatcher adds. An empty return means
// failure: even empty input encodes to its four-byte total, so no success gives zero bytes.
Bytes SparseOf(const Bytes& input, uint32_t room)
{
    Bytes out(room);
    uint32_t length = room;
    if (!CompressSparse(out.data(), &length, input.data(), uint32_t(input.size()), nullptr, 0))
        return {};
    out.resize(length);
    return out;
}

TEST(SComp, DispatcherRules)
{
    // Ten bytes whose sparse form is nine: one byte shorter does not count.
    const Bytes oneShorter = {0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    // Four bytes of total, one code for the seven zeros, one code for three literals and the
    // literals themselves make nine. The type byte brings that to ten, the length of the source,
    // so the dispatcher keeps the raw bytes.
    ASSERT_EQ(9u, SparseOf(oneShorter, 10).size());
    auto kept = CompressList(oneShorter, {{kTypeSparse, 0}});
    ASSERT_TRUE(kept.ok);
    EXPECT_EQ(oneShorter, kept.bytes);
    EXPECT_TRUE(kept.needsChecksum);

    // An empty list copies the source; needsChecksum is true for an uncompressed result.
    auto copied = CompressList(oneShorter, {});
    EXPECT_TRUE(copied.ok);
    EXPECT_EQ(oneShorter, copied.bytes);
    EXPECT_TRUE(copied.needsChecksum);

    // The sparse layouts.
    EXPECT_EQ((Bytes{0, 0, 0, 10, 0x07}), SparseOf(Bytes(10, 0), 64));
    // The last code may promise more than is left: 0xFF says 128 literals, and the total of 3 cuts
    // them short.
    EXPECT_EQ((Bytes{0, 0, 0, 3, 0xFF, 1, 0, 0}), SparseOf(Bytes{1, 0, 0}, 64));
    // 0x7F means 130 zeros, cut here to 2. Since zero codes start at three, a shorter run can be
    // coded this way only at the end of the data.
    EXPECT_EQ((Bytes{0, 0, 0, 2, 0x7F}), SparseOf(Bytes{0, 0}, 64));
    EXPECT_EQ((Bytes{0, 0, 0, 0}), SparseOf(Bytes{}, 64));
    EXPECT_TRUE(SparseOf(Bytes(10, 0), 4).empty());

    // A zlib result needs no checksum; a sparse one does.
    const Bytes zeros(4096, 0);
    auto zlib = CompressList(zeros, {{kTypeZlib, 0}});
    ASSERT_TRUE(zlib.ok);
    EXPECT_EQ(kTypeZlib, zlib.bytes[0]);
    EXPECT_FALSE(zlib.needsChecksum);
    auto sparse = CompressList(zeros, {{kTypeSparse, 0}});
    ASSERT_TRUE(sparse.ok);
    EXPECT_EQ(kTypeSparse, sparse.bytes[0]);
    EXPECT_TRUE(sparse.needsChecksum);
    // The PKWare compressor never wins.
    auto pkware = CompressList(zeros, {{kTypePKWare, 0}});
    // A codec that saves nothing is no error: the call succeeds and hands back the source.
    ASSERT_TRUE(pkware.ok);
    EXPECT_EQ(zeros, pkware.bytes);

    // Refused types.
    const struct
    {
        uint8_t type;
        int32_t code;
        const char* message;
    } refused[] = {
        {kTypeLzma, 18, "System_SComp::Compress - Lzma compression isn't enabled"},
        {0x10, 16, "System_SComp::Compress - Unrecognized Compression Type"},
        {0x30, 48, "System_SComp::Compress - Unrecognized Compression Type"},
        {0x01, 1, "System_SComp::Compress - Unrecognized Compression Type"},
    };
    for (const auto& r : refused) {
        // A refused pair fails even behind a pair that worked.
        auto result = CompressList(zeros, {{kTypeZlib, 0}, {r.type, 0}});
        EXPECT_FALSE(result.ok) << int(r.type);
        ASSERT_NE(nullptr, TopError());
        EXPECT_EQ(r.code, TopError()->code);
        EXPECT_EQ(4, TopError()->category);
        EXPECT_STREQ(r.message, TopError()->text);
    }
}

TEST(SComp, LaterPairOfEqualLengthWins)
{
    // Search a deterministic family of inputs for one that sparse and zlib shrink to the same
    // length, then check that whichever comes later in the list is kept.
    std::mt19937 random(5);
    for (int attempt = 0; attempt < 20000; ++attempt) {
        // Lengths run from 20 to 59, and about two bytes in three are zero, which gives both
        // codecs something to save.
        Bytes input(20 + random() % 40, 0);
        for (auto& b : input)
            b = (random() % 3 == 0) ? uint8_t(random()) : 0;
        // One byte less than the input, because the dispatcher puts a type byte before the codec's
        // output.
        const uint32_t room = uint32_t(input.size() - 1);
        Bytes zlibOut(room);
        uint32_t zlibLength = room;
        const bool zlibOk = CompressZlib(zlibOut.data(), &zlibLength, input.data(),
                                         uint32_t(input.size()), nullptr, 0);
        const Bytes sparseOut = SparseOf(input, room);
        // The last condition keeps only outputs that still save a byte once the type byte is
        // added. For 40 bytes of input, 38 pass as a unit of 39; 39 would make a unit of 40, which
        // comes back raw.
        if (!zlibOk || sparseOut.empty() || sparseOut.size() != zlibLength ||
            zlibLength + 2 > input.size())
            continue;
        auto zlibLast = CompressList(input, {{kTypeSparse, 0}, {kTypeZlib, 0}});
        ASSERT_TRUE(zlibLast.ok);
        EXPECT_EQ(kTypeZlib, zlibLast.bytes[0]);
        EXPECT_FALSE(zlibLast.needsChecksum);
        auto sparseLast = CompressList(input, {{kTypeZlib, 0}, {kTypeSparse, 0}});
        ASSERT_TRUE(sparseLast.ok);
        EXPECT_EQ(kTypeSparse, sparseLast.bytes[0]);
        EXPECT_TRUE(sparseLast.needsChecksum);
        // One match is enough. Running out of attempts is a failure, so the test cannot pass
        // without having compared the two orders.
        return;
    }
    FAIL() << "no input with equal lengths found";
}

TEST(SComp, DecompressRules)
{
    // A source as long as the room is raw, whatever its first byte.
    const Bytes raw = {0x02, 0x99, 0x08, 0x20};
    Bytes out;
    ASSERT_TRUE(DecompressTo(raw, 4, &out));
    EXPECT_EQ(raw, out);

    // 0x08 runs the dictionary decoder.
    const std::string text = "tokens tokens tokens and more tokens";
    Bytes pk = {kTypePKWare};
    const auto stream = TestSupport::PKWareImplode(reinterpret_cast<const uint8_t*>(text.data()),
                                                   text.size(), 1, 4);
    pk.insert(pk.end(), stream.begin(), stream.end());
    // The unit must be strictly shorter than the text: at equal length Decompress would take it as
    // raw and the dictionary decoder would not run.
    ASSERT_LT(pk.size(), text.size());
    ASSERT_TRUE(DecompressTo(pk, uint32_t(text.size()), &out));
    EXPECT_EQ(text, std::string(out.begin(), out.end()));

    // 0x22 inflates, then expands the sparse codes.
    const Bytes sparse = {0, 0, 0, 200, 0x7F, 0x80, 9, 0x7F};
    Bytes packed(64);
    uLongf packedLength = packed.size();
    ASSERT_EQ(Z_OK, compress(packed.data(), &packedLength, sparse.data(), sparse.size()));
    // One type byte covers both layers: the zlib stream follows it directly, and the sparse form
    // lies inside that stream.
    Bytes two = {kTypeSparseZlib};
    two.insert(two.end(), packed.begin(), packed.begin() + long(packedLength));
    ASSERT_TRUE(DecompressTo(two, 200, &out));
    Bytes expected(200, 0);
    expected[130] = 9;
    EXPECT_EQ(expected, out);

    // Failures, each with its reason on the error stack.
    const struct
    {
        Bytes unit;
        uint32_t room;
        // Size errors name the room, then the source length: 4 bytes for a room of 3 read "3 4".
        // An unrecognized type is its own code. Data that a codec rejects gives 1006, such as a
        // sparse total of 50 for a room of 10.
        int32_t code;
        const char* prefix;
    } failures[] = {
        {{0x02, 1, 2, 3}, 3, 87, "Decompress - size error 3 4"},
        {{}, 10, 87, "Decompress - size error 10 0"},
        {{0x10, 1, 2}, 10, 0x10, "System_SComp::Decompress - Unrecognized Compression Type"},
        {{0x12, 1, 2}, 10, 0x12, "System_SComp::Decompress - Unrecognized Compression Type"},
        {{0x30, 1, 2}, 10, 0x30, "System_SComp::Decompress - Unrecognized Compression Type"},
        {{0x02, 0x78, 0x9C, 0x01}, 10, 1006, "System_SComp::Decompress - type 0x02"},
        {{0x20, 0, 0, 0, 50, 0x7F}, 10, 1006, "System_SComp::Decompress - type 0x20"},
        {{0x08, 0, 4}, 10, 1006, "System_SComp::Decompress - type 0x08"},
    };
    for (const auto& f : failures) {
        EXPECT_FALSE(DecompressTo(f.unit, f.room, &out)) << f.prefix;
        ASSERT_NE(nullptr, TopError());
        EXPECT_EQ(f.code, TopError()->code) << f.prefix;
        EXPECT_EQ(0, std::strncmp(f.prefix, TopError()->text, std::strlen(f.prefix)))
            << TopError()->text;
    }
}

TEST(SComp, SparseDecoderStaysInsideItsInputAndRoom)
{
    const struct
    {
        // 0x84 is five literals and 0x82 three; after those three, the closing 0x7F supplies the
        // one zero still due. 0x01 is four zeros, which leaves a total of 10 unmet.
        Bytes input;
        uint32_t room;
        bool ok;
        Bytes expected;
    } cases[] = {
        {{0, 0, 0, 5, 0x84, 1, 2, 3, 4, 5}, 5, true, {1, 2, 3, 4, 5}},
        // Runs are clamped to the total.
        {{0, 0, 0, 4, 0xFF, 1, 2, 3, 4}, 8, true, {1, 2, 3, 4}},
        {{0, 0, 0, 4, 0x82, 7, 7, 7, 0x7F}, 4, true, {7, 7, 7, 0}},
        // Codes that end before the total would hand out bytes never written.
        {{0, 0, 0, 10, 0x01}, 10, false, {}},
        {{0, 0, 0, 10, 0x81, 1, 2}, 64, false, {}},
        // A total above the room; a literal code past the input's end; too short an input.
        {{0, 0, 0, 11, 0x7F}, 10, false, {}},
        {{0, 0, 0, 4, 0x83, 1, 2}, 10, false, {}},
        {{0, 0, 0, 0}, 10, false, {}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFF0u, false, {}},
    };
    for (const auto& c : cases) {
        // The buffer is at most 64 bytes, yet the decoder is told c.room. In the row with room
        // 0xFFFFFFF0 it must refuse the total before it writes, since the code 0x7F alone would
        // put 130 zeros into 64 bytes.
        Bytes out(std::min<uint32_t>(c.room, 64), 0xCC);
        uint32_t room = c.room;
        const bool ok =
            DecompressSparse(out.data(), &room, c.input.data(), uint32_t(c.input.size()));
        ASSERT_EQ(c.ok, ok) << testing::PrintToString(c.input);
        if (ok) {
            out.resize(room);
            EXPECT_EQ(c.expected, out);
        }
    }
}

TEST(SComp, SparseResultFillingTheRoomIsNoAssertion)
{
    TestSupport::AssertRecorder recorder;
    const Bytes input = {0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    Bytes out(9);
    uint32_t room = 9;
    EXPECT_TRUE(CompressSparse(out.data(), &room, input.data(), 10, nullptr, 0));
    EXPECT_EQ(9u, room);
    room = 8;
    // One byte too few is an ordinary false, not an assertion, and leaves room as it was.
    EXPECT_FALSE(CompressSparse(out.data(), &room, input.data(), 10, nullptr, 0));
    EXPECT_EQ(8u, room);
    EXPECT_EQ(0u, recorder.Count());
}

TEST(SComp, CompressAssertsOnItsArguments)
{
    TestSupport::AssertRecorder recorder;
    Bytes source(16, 1);
    Bytes dest(16);
    uint32_t size = 16;
    uint32_t small = 15;
    bool needs = false;
    const MethodPair list[] = {{kTypeZlib, 0}};
    // Each row breaks one argument and keeps the others valid, so the recorded expression belongs
    // to that argument.
    const struct
    {
        void* dest;
        uint32_t* size;
        bool* needs;
        const void* source;
        const char* expression;
    } cases[] = {
        {nullptr, &size, &needs, source.data(), "dest"},
        {dest.data(), nullptr, &needs, source.data(), "destsize"},
        {dest.data(), &small, &needs, source.data(), "*destsize >= sourcesize"},
        {dest.data(), &size, &needs, nullptr, "source"},
        {dest.data(), &size, nullptr, source.data(), "needsChecksum"},
    };
    for (const auto& c : cases) {
        // Without this, Saw could answer from the assertion of an earlier row.
        recorder.Clear();
        EXPECT_FALSE(Compress(c.dest, c.size, c.needs, c.source, 16, 1, list));
        EXPECT_TRUE(recorder.Saw(c.expression)) << c.expression;
    }
}

// The round-trip test picks entries 0 and 3 by index, so their places matter; new lists belong at
// the end.
const std::vector<std::vector<MethodPair>> kLists = {
    {{kTypeZlib, 0}},
    {{kTypeZlib, 1}},
    {{kTypeZlib, 2}},
    {{kTypeSparse, 0}},
    {{kTypeSparseZlib, 0}},
    {{kTypePKWare, 0}},
    {{kTypeSparse, 0}, {kTypeZlib, 0}},
    {{kTypeZlib, 1}, {kTypeSparse, 0}, {kTypeSparseZlib, 2}},
    {{kTypePKWare, 0}, {kTypeSparseZlib, 0}, {kTypeZlib, 0}},
};

TEST(SComp, RoundTripsEveryMethodListInPlaceAndApart)
{
    const size_t sizes[] = {1, 2, 3, 5, 17, 255, 256, 257, 1000, 4096, 16385, 65536};
    for (size_t l = 0; l < kLists.size(); ++l) {
        const auto& list = kLists[l];
        for (Kind kind : TesralTest::kKinds) {
            for (size_t size : sizes) {
                SCOPED_TRACE(testing::Message()
                             << "list " << l << ", " << TesralTest::KindName(kind) << ", " << size
                             << " bytes");
                const Bytes input = TesralTest::MakeInput(kind, size, uint32_t(size + l));
                auto apart = CompressList(input, list);
                ASSERT_TRUE(apart.ok);
                ASSERT_LE(apart.bytes.size(), input.size());
                // Length alone tells a raw copy from a unit, as it does in Decompress. Only a
                // shorter result has a type in bytes[0].
                if (apart.bytes.size() == input.size()) {
                    EXPECT_EQ(input, apart.bytes);
                    EXPECT_TRUE(apart.needsChecksum);
                } else {
                    // A sparse-zlib unit needs the checksum too, although it wraps a zlib stream;
                    // kTypeZlib alone goes without.
                    EXPECT_EQ(apart.bytes[0] != kTypeZlib, apart.needsChecksum);
                }

                // The same list with the destination on the source gives the same bytes.
                Bytes inPlace = input;
                uint32_t length = uint32_t(inPlace.size());
                bool needs = false;
                // A compressor that wrote over the source before it had finished reading would
                // spoil its own input here, and that of the pairs after it.
                ASSERT_TRUE(Compress(inPlace.data(), &length, &needs, inPlace.data(), length,
                                     uint32_t(list.size()), list.data()));
                inPlace.resize(length);
                EXPECT_EQ(apart.bytes, inPlace);
                EXPECT_EQ(apart.needsChecksum, needs);

                Bytes out;
                ASSERT_TRUE(DecompressTo(apart.bytes, uint32_t(size), &out));
                EXPECT_EQ(input, out);
                // In place: the unit at the start of a buffer of the full size.
                Bytes buffer = apart.bytes;
                // The decoder now expands over its own input, so it must not overwrite unit bytes
                // it has yet to read.
                buffer.resize(size);
                uint32_t room = uint32_t(size);
                ASSERT_TRUE(
                    Decompress(buffer.data(), &room, buffer.data(), uint32_t(apart.bytes.size())));
                EXPECT_EQ(input, buffer);
            }
        }
    }
    // Text compresses with every list that has a real codec.
    const Bytes text = TesralTest::MakeInput(Kind::Text, 4096, 1);
    EXPECT_LT(CompressList(text, kLists[0]).bytes.size(), text.size() / 2);
    // Entry 3 is the sparse codec alone. It shortens nothing but runs of zeros, so it gets
    // zero-heavy input instead of text.
    EXPECT_LT(CompressList(TesralTest::MakeInput(Kind::ZeroHeavy, 4096, 1), kLists[3]).bytes.size(),
              4096u);
}

TEST(SComp, ZlibUnitsInflateWithPlainZlib)
{
    for (const auto& list : kLists) {
        for (Kind kind : TesralTest::kKinds) {
            for (size_t size : {300, 5000, 40000}) {
                const Bytes input = TesralTest::MakeInput(kind, size, 3);
                auto unit = CompressList(input, list);
                // The length is tested first because the first byte of a raw result is data and
                // may happen to equal kTypeZlib. Units won by another codec are skipped as well.
                if (unit.bytes.size() == input.size() || unit.bytes[0] != kTypeZlib)
                    continue;
                Bytes out(size);
                uLongf outLength = out.size();
                ASSERT_EQ(Z_OK, uncompress(out.data(), &outLength, unit.bytes.data() + 1,
                                           uLong(unit.bytes.size() - 1)));
                out.resize(outLength);
                EXPECT_EQ(input, out);
            }
        }
    }
}

TEST(SComp, ThreadsCompressAtTheSameTime)
{
    // Each thread has its own zlib arena; a shared one would corrupt the streams.
    std::vector<std::thread> threads;
    // One slot per thread: each thread writes only its own element, and the sums are read after
    // the joins, so no lock is needed.
    std::vector<int> failures(6, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 40; ++round) {
                // Shifting the kind by t puts different kinds of data side by side in the same
                // round. Sizes go from 2000 to 40883 bytes, and each thread and round has its own
                // seed.
                const Bytes input =
                    TesralTest::MakeInput(TesralTest::kKinds[(t + round) % 4], 2000 + 997 * round,
                                          uint32_t(t * 100 + round));
                auto unit = CompressList(input, {{kTypeSparseZlib, 0}, {kTypeZlib, 1}});
                Bytes out;
                if (!unit.ok || !DecompressTo(unit.bytes, uint32_t(input.size()), &out) ||
                    out != input)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(0, f);
}

TEST(SComp, DamagedUnitsFailWithinTheirBounds)
{
    // Cut and flipped units of every type decode to false or to a result of at most the room.
    for (const auto& list : kLists) {
        const Bytes input = TesralTest::MakeInput(Kind::ZeroHeavy, 3000, 9);
        auto unit = CompressList(input, list);
        // A raw result has no type byte and so no codec to test; the list with only PKWare ends
        // here.
        if (unit.bytes.size() == input.size())
            continue;
        std::mt19937 random(11);
        for (int n = 0; n < 200; ++n) {
            Bytes damaged = unit.bytes;
            // Odd rounds cut the unit to between 1 and size - 1 bytes, even rounds change one
            // byte. Index 0 is left alone so that the same codec is chosen, and the XOR value of 1
            // to 255 makes sure the byte really changes.
            if (n % 2)
                damaged.resize(1 + random() % (damaged.size() - 1));
            else
                damaged[1 + random() % (damaged.size() - 1)] ^= uint8_t(1 + random() % 255);
            Bytes out;
            // Damage need not be noticed: a flip inside a sparse literal still decodes, to other
            // bytes. So success is allowed and only the reported size is checked.
            if (DecompressTo(damaged, uint32_t(input.size()), &out)) {
                EXPECT_LE(out.size(), input.size());
            }
        }
    }
}

} // namespace
