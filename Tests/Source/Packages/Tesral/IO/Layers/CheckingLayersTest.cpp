// The cache, write-verify and signing layers on memory and direct stacks, with a layer below them
// that records the requests reaching it and can corrupt what it stores.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/ArchiveObject/Archive.h"
#include "Packages/Tesral/IO/Layers/BasicLayers.h"
#include "Packages/Tesral/IO/Layers/CheckingLayers.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/Util/Checksum.h"
#include "Packages/Util/MD5.h"
#include "Support/AssertRecorder.h"
#include "Support/TempFolder.h"
#include "Support/TsrFixture.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"

using namespace System_Tesral;

namespace {

// Handles are opened by hand on small layer stacks over a memory buffer, then read, written,
// resized and closed, and the tests compare the bytes, the answers and the side effects. In the
// cache and verify stacks a recorder sits just under the tested layer, so its log shows what that
// layer really asked for. The log and the corruption switch are shared by the whole process and
// are reset in SetUp. Signing tests instead watch the block table, the saved states and a failure
// callback. Two tests go through the public open functions. Stacks and buffers must outlive the
// handles opened on them.
constexpr uint32_t MiB = 0x100000;

// The fields are copied out of the request because the parameter block belongs to the sender and
// is gone when the test looks at the log.
struct Request
{
    int64_t op;
    int64_t offset;
    uint32_t amount;
    // Lets a whole log be compared with an expected list, so the order and the number of requests
    // count as well as their values.
    bool operator==(const Request& other) const = default;
};

// Global because a layer table holds plain function pointers, which leave the recorder no test
// object to store into.
std::vector<Request> s_requests;
// When set, the recorder flips the first byte of every write on its way down.
bool s_corruptWrites = false;

// Logs the request before passing it down, so an entry holds the amount asked for, even if a layer
// below then changes it or fails.
bool RecordRequest(const IOStackLayer* layer, StackParms* parms)
{
    s_requests.push_back({parms->op, parms->offset, parms->amount});
    if (parms->op == kOpWrite && s_corruptWrites && parms->amount != 0) {
        // The flip is made on a copy. Done in place it would change the sender's own data along
        // with the stored bytes, and the two would no longer differ.
        std::vector<uint8_t> bent(static_cast<uint8_t*>(parms->buffer),
                                  static_cast<uint8_t*>(parms->buffer) + parms->amount);
        // XOR with a nonzero value changes any byte, so the damage never depends on the data: 0x10
        // becomes 0x4A.
        bent[0] ^= 0x5A;
        void* original = parms->buffer;
        parms->buffer = bent.data();
        const bool result = PassDown(layer, parms);
        // The sender's pointer goes back before the return, because the copy dies here and layers
        // above may still use the buffer.
        parms->buffer = original;
        return result;
    }
    return PassDown(layer, parms);
}

// The third and fourth slots take reads and writes, so one function logs both and tells them apart
// by op. Closes have the second slot, as the failing-writes table further down shows, and are not
// logged.
const IOStackLayer s_recorder = {
    0x100000, nullptr, {nullptr, nullptr, RecordRequest, RecordRequest}};

// A stack built bottom first from the given tables over the terminal layer.
class TestStack
{
public:
    // Each push goes on top of the last, so the final table in the list is the first to see a
    // request. For {memory, recorder, cache} a read meets the cache, then the recorder, then the
    // memory layer.
    TestStack(std::initializer_list<const IOStackLayer*> bottomFirst)
    {
        for (const IOStackLayer* table : bottomFirst)
            PushLayer(&m_top, table);
    }
    ~TestStack() { FreeStackLayers(&m_top); }
    const IOStackLayer* Top() const { return &m_top; }

private:
    // The head is held by value and handles keep its address, so this object must stay alive and
    // in place until they are closed.
    IOStackLayer m_top = s_terminalLayer;
};

// The defaults describe a bare buffer outside any archive; the signing tests fill in the archive,
// block and name.
struct OpenArgs
{
    void* buffer = nullptr;
    System_SFile::Archive* archive = nullptr;
    const System_SFile::BlockEntry* block = nullptr;
    // Zero is a real block index, used by the signing tests, so having no block needs a value of
    // its own.
    uint32_t blockIndex = kNoBlockIndex;
    uint32_t flags = 0;
    const char* name = nullptr;
};

// Opens a handle on any stack a test has built. On success the reference takes the handle over; on
// failure the handle is freed here and the reference is left as it was.
bool OpenOn(StackedHandleRef* out, const IOStackLayer* stack, const OpenArgs& args)
{
    StackedHandle* handle = AllocateStackedHandle(args.name, args.archive, args.block, args.flags);
    // Must be set before the open request is sent, since the request travels through the handle's
    // own stack.
    handle->stack = stack;
    handle->blockIndex = args.blockIndex;
    StackParms parms = {};
    parms.op = kOpOpen;
    parms.name = args.name;
    parms.flags = args.flags;
    parms.block = args.block;
    parms.buffer = args.buffer;
    if (!SendHandleRequest(handle, &parms)) {
        FreeStackedHandle(handle);
        return false;
    }
    out->Assign(handle);
    return true;
}

// For requests that need no buffer or range; the answer is whatever the stack returns.
bool Send(const StackedHandleRef& holder, int64_t op)
{
    StackParms parms = {};
    parms.op = op;
    return SendHandleRequest(holder.Get(), &parms);
}

// Repeatable bytes from a linear congruential generator: the same seed and size give the same
// content, and another seed gives data that can be told from it.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 1)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // Taken from bits 16 to 23, because the low bits of such a generator repeat after short
        // periods. With seed 1 the first state is 1103527590, which gives 198.
        byte = uint8_t(state >> 16);
    }
    return bytes;
}

// A memory buffer record holding a copy of the bytes; frees its data at the end.
struct MemoryFile
{
    explicit MemoryFile(const std::vector<uint8_t>& bytes)
    {
        record.size = uint32_t(bytes.size());
        record.data = static_cast<uint8_t*>(malloc(bytes.size()));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty())
            memcpy(record.data, bytes.data(), bytes.size());
    }
    ~MemoryFile() { free(record.data); }
    // Uses the record's current size, so growth or shrinking made through a handle shows up in the
    // copy.
    std::vector<uint8_t> Bytes() const { return {record.data, record.data + record.size}; }
    MemoryBuffer record = {};
};

// The amount goes in as the bytes wanted and comes back as the bytes delivered, so callers set it
// again before every read.
bool ReadAt(const StackedHandleRef& holder, uint8_t* buffer, int64_t offset, uint32_t* amount)
{
    return StackedRead(&holder, buffer, offset, amount);
}

// The amount is passed by value, so a test sees only success or failure, not the count written.
bool WriteAt(const StackedHandleRef& holder, const uint8_t* buffer, int64_t offset, uint32_t amount)
{
    return StackedWrite(&holder, buffer, offset, &amount);
}

} // namespace

// The recorder lies between cache and memory, so an empty log means the cache answered by itself.
class CacheLayer : public testing::Test
{
protected:
    void SetUp() override
    {
        s_requests.clear();
        s_corruptWrites = false;
    }
    // A cached handle over a memory file holding the bytes (both live until the fixture ends).
    MemoryFile& OpenCache(const std::vector<uint8_t>& content)
    {
        m_file = std::make_unique<MemoryFile>(content);
        OpenArgs args;
        args.buffer = &m_file->record;
        EXPECT_TRUE(OpenOn(&m_holder, m_stack.Top(), args));
        // Drops whatever the open itself caused, so later logs hold just the test's own traffic.
        s_requests.clear();
        return *m_file;
    }
    // Members are destroyed in reverse order: the handle closes first and may still write back,
    // then the buffer goes, then the stack. Reordering these three would let the close touch freed
    // memory.
    TestStack m_stack{&s_memoryLayer, &s_recorder, &s_cacheLayer};
    std::unique_ptr<MemoryFile> m_file;
    StackedHandleRef m_holder;
};

TEST_F(CacheLayer, ReadServedByPartialUnitDirectWholeUnitAndPartialUnit)
{
    const std::vector<uint8_t> content = Pattern(3 * MiB + 10);
    OpenCache(content);
    std::vector<uint8_t> out(2 * MiB);
    uint32_t amount = 2 * MiB;
    // The range runs from 100 to 2 MiB + 100: the tail of unit 0, all of unit 1 and the first 100
    // bytes of unit 2. The two partial units are loaded whole, which is why three full-unit reads
    // are expected.
    ASSERT_TRUE(ReadAt(m_holder, out.data(), 100, &amount));
    EXPECT_EQ(amount, 2 * MiB);
    EXPECT_EQ(memcmp(out.data(), content.data() + 100, out.size()), 0);
    EXPECT_EQ(s_requests, (std::vector<Request>{
                              {kOpRead, 0, MiB}, {kOpRead, MiB, MiB}, {kOpRead, 2 * MiB, MiB}}));

    // Both partial units stay cached: reading inside them again asks nothing below.
    s_requests.clear();
    amount = 50;
    ASSERT_TRUE(ReadAt(m_holder, out.data(), 2 * MiB + 7, &amount));
    EXPECT_EQ(memcmp(out.data(), content.data() + 2 * MiB + 7, 50), 0);
    EXPECT_TRUE(s_requests.empty());

    // A rest that ends at the end of the file goes down in one request.
    amount = MiB;
    // Only 30 bytes remain before the end at 3 MiB + 10. The first 20 come from cached unit 2 and
    // the last 10 from below.
    ASSERT_TRUE(ReadAt(m_holder, out.data(), 3 * MiB - 20, &amount));
    EXPECT_EQ(amount, 30u);
    EXPECT_EQ(memcmp(out.data(), content.data() + 3 * MiB - 20, 30), 0);
    EXPECT_EQ(s_requests.back(), (Request{kOpRead, 3 * MiB, 10}));
}

TEST_F(CacheLayer, ReadAtTheEndGivesNothingAndPastItIsARangeError)
{
    OpenCache(Pattern(5000));
    uint8_t byte = 0;
    uint32_t amount = 1;
    // An offset equal to the size is valid and succeeds with zero bytes; one byte further is an
    // error.
    EXPECT_TRUE(ReadAt(m_holder, &byte, 5000, &amount));
    EXPECT_EQ(amount, 0u);
    amount = 1;
    EXPECT_FALSE(ReadAt(m_holder, &byte, 5001, &amount));
    const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(top->text, "IOAlignUnit::Read - Range Error");
    EXPECT_EQ(top->code, 10);
    EXPECT_EQ(top->category, 1);
    EXPECT_EQ(Kestrave::Debug::GetLastError(), 10);
    EXPECT_FALSE(ReadAt(m_holder, &byte, -1, &amount));
    // None of the three reads went below, not even the valid one at the end.
    EXPECT_TRUE(s_requests.empty());
}

TEST_F(CacheLayer, SmallWritesStayCachedUntilFlushAndReadsSeeThem)
{
    const std::vector<uint8_t> content = Pattern(3 * MiB + 10);
    MemoryFile& file = OpenCache(content);
    const uint8_t marks[] = {'a', 'b', 'c', 'd', 'e'};
    ASSERT_TRUE(WriteAt(m_holder, marks, 2 * MiB + 50, 5));
    ASSERT_TRUE(WriteAt(m_holder, marks, MiB + 3, 5));
    // The file still holds its old bytes, so the write has not gone down yet.
    EXPECT_EQ(memcmp(file.record.data + 2 * MiB + 50, content.data() + 2 * MiB + 50, 5), 0);

    // A read that goes down directly (whole units, or a rest ending at the end of the file)
    // first writes back the dirty units it covers.
    std::vector<uint8_t> out(3 * MiB);
    uint32_t amount = 2 * MiB + 10;
    // This covers units 1 and 2 whole and the last 10 bytes. Without the write-back first, the
    // direct read would return old bytes from the file where the marks belong.
    ASSERT_TRUE(ReadAt(m_holder, out.data(), MiB, &amount));
    EXPECT_EQ(amount, 2 * MiB + 10);
    EXPECT_EQ(memcmp(out.data() + 3, marks, 5), 0);
    EXPECT_EQ(memcmp(out.data() + MiB + 50, marks, 5), 0);
    EXPECT_EQ(memcmp(file.record.data + 2 * MiB + 50, marks, 5), 0);

    // Writing past the end grows the size; Flush writes each dirty unit once, in offset order.
    s_requests.clear();
    // Five bytes from 3 MiB + 8 end at 3 MiB + 13, three past the old end. The later write at
    // offset 10 still comes first in the flush.
    ASSERT_TRUE(WriteAt(m_holder, marks, 3 * MiB + 8, 5));
    ASSERT_TRUE(WriteAt(m_holder, marks, 10, 2));
    int64_t size = 0;
    EXPECT_TRUE(StackedGetSize(&m_holder, &size));
    EXPECT_EQ(size, 3 * MiB + 13);
    ASSERT_TRUE(StackedFlush(&m_holder));
    std::vector<Request> writes;
    // Loading a unit for a partial write logs a read too, so reads are filtered out here.
    for (const Request& request : s_requests)
        if (request.op == kOpWrite)
            writes.push_back(request);
    // The last unit goes down with its 13 valid bytes; writing the full unit would stretch the
    // file to 4 MiB.
    EXPECT_EQ(writes, (std::vector<Request>{{kOpWrite, 0, MiB}, {kOpWrite, 3 * MiB, 13}}));
    EXPECT_EQ(file.record.size, 3 * MiB + 13);
    EXPECT_EQ(memcmp(file.record.data + 3 * MiB + 8, marks, 5), 0);
    EXPECT_EQ(memcmp(file.record.data + 10, marks, 2), 0);
}

// Four units fit. Writing to units 0 to 4 in turn makes unit 0 the oldest when unit 4 is needed,
// so the log must end with the write of unit 0 and then the load of unit 4.
TEST_F(CacheLayer, LeastRecentlyUsedDirtyUnitIsWrittenBackWhenAFifthIsNeeded)
{
    const std::vector<uint8_t> content = Pattern(6 * MiB);
    MemoryFile& file = OpenCache(content);
    const uint8_t mark = 0xEE;
    for (int64_t unit = 0; unit < 5; ++unit)
        ASSERT_TRUE(WriteAt(m_holder, &mark, unit * MiB + 1, 1));
    ASSERT_EQ(s_requests.back(), (Request{kOpRead, 4 * MiB, MiB}));
    // Guards the index below, which would wrap around on a log with fewer than two entries.
    ASSERT_GE(s_requests.size(), 2u);
    EXPECT_EQ(s_requests[s_requests.size() - 2], (Request{kOpWrite, 0, MiB}));
    EXPECT_EQ(file.record.data[1], mark);
    // Unit 1 is still dirty in the cache, so its byte in the file is unchanged: one eviction
    // writes back one unit.
    EXPECT_EQ(file.record.data[MiB + 1], content[MiB + 1]);
    m_holder.Release(); // Close writes back the rest
    for (int64_t unit = 0; unit < 5; ++unit)
        EXPECT_EQ(file.record.data[unit * MiB + 1], mark) << unit;
}

TEST_F(CacheLayer, WholeUnitWriteGoesDownInOneRequestAndDropsStaleUnits)
{
    OpenCache(Pattern(4 * MiB));
    uint8_t byte = 0;
    uint32_t amount = 1;
    ASSERT_TRUE(ReadAt(m_holder, &byte, MiB + 5, &amount)); // unit 1 cached
    const std::vector<uint8_t> fresh = Pattern(2 * MiB + 10, 7);
    s_requests.clear();
    // Units 1 and 2 are covered whole and go down together as 2 MiB. The last 10 bytes fall in
    // unit 3, which is loaded first so that the rest of its content survives.
    ASSERT_TRUE(WriteAt(m_holder, fresh.data(), MiB, uint32_t(fresh.size())));
    EXPECT_EQ(s_requests,
              (std::vector<Request>{{kOpWrite, MiB, 2 * MiB}, {kOpRead, 3 * MiB, MiB}}));
    amount = 1;
    // Had the old copy of unit 1 stayed cached, this would return the byte from before the write.
    ASSERT_TRUE(ReadAt(m_holder, &byte, MiB + 5, &amount));
    EXPECT_EQ(byte, fresh[5]);
}

TEST_F(CacheLayer, PurgeCacheDropsDirtyUnits)
{
    const std::vector<uint8_t> content = Pattern(2 * MiB);
    MemoryFile& file = OpenCache(content);
    const uint8_t marks[] = {1, 2, 3};
    ASSERT_TRUE(WriteAt(m_holder, marks, 10, 3));
    Send(m_holder, kOpPurgeCache); // the memory file below has no cache: its answer is false
    uint8_t back[3] = {};
    uint32_t amount = 3;
    ASSERT_TRUE(ReadAt(m_holder, back, 10, &amount));
    EXPECT_EQ(memcmp(back, content.data() + 10, 3), 0);
    // Closing writes back dirty units, so a purge that had merely hidden the change would show up
    // in the file here.
    m_holder.Release();
    EXPECT_EQ(file.Bytes(), content);
    for (const Request& request : s_requests)
        EXPECT_NE(request.op, kOpWrite);
}

namespace {

// A layer whose writes all fail and that counts the closes reaching it.
int s_closesBelow = 0;
bool FailWrite(const IOStackLayer*, StackParms*)
{
    return false;
}
bool CountClose(const IOStackLayer* layer, StackParms* parms)
{
    ++s_closesBelow;
    return PassDown(layer, parms);
}
// Closes are counted and writes refused, while reads have no handler here, so the cache can still
// load a unit before its write-back fails.
const IOStackLayer s_failingWrites = {0x100000, nullptr, {nullptr, CountClose, nullptr, FailWrite}};

} // namespace

// A close whose write-back fails still closes what lies below (else its file stays open for
// good), and answers the failure.
TEST_F(CacheLayer, FailedWriteBackAtCloseStillClosesTheLayerBelow)
{
    TestStack stack{&s_memoryLayer, &s_failingWrites, &s_cacheLayer};
    MemoryFile file(Pattern(3 * MiB));
    // A bare handle is used because the test needs the answer to the close request itself and a
    // look at the handle afterwards.
    StackedHandle* handle = AllocateStackedHandle(nullptr, nullptr, nullptr, 0);
    handle->stack = stack.Top();
    StackParms parms = {};
    parms.op = kOpOpen;
    parms.buffer = &file.record;
    ASSERT_TRUE(SendHandleRequest(handle, &parms));
    uint8_t marks[] = {'a', 'b', 'c'};
    parms = {};
    parms.op = kOpWrite;
    parms.handle = handle;
    parms.buffer = marks;
    parms.offset = 100;
    parms.amount = sizeof marks;
    ASSERT_TRUE(SendHandleRequest(handle, &parms)); // cached: nothing goes down yet
    s_closesBelow = 0;
    parms = {};
    parms.op = kOpClose;
    parms.handle = handle;
    EXPECT_FALSE(SendHandleRequest(handle, &parms));
    EXPECT_EQ(s_closesBelow, 1);
    // The cache memory is given up even though the write-back failed.
    EXPECT_EQ(handle->cacheData, nullptr);
    FreeStackedHandle(handle);
}

TEST_F(CacheLayer, ShrinkingDropsUnitsPastTheEndAndZeroesTheTailOfTheLastOne)
{
    MemoryFile& file = OpenCache(Pattern(3 * MiB));
    const std::vector<uint8_t> marks(10, 0xAB);
    ASSERT_TRUE(WriteAt(m_holder, marks.data(), 2 * MiB + 100, 10));
    ASSERT_TRUE(WriteAt(m_holder, marks.data(), MiB + 100, 10));
    // Cuts unit 1 after five of its ten marks and drops dirty unit 2. Growing again on the next
    // line must then expose zeros, not the old marks or content.
    ASSERT_TRUE(StackedSetSize(&m_holder, MiB + 105));
    ASSERT_TRUE(StackedSetSize(&m_holder, MiB + 200));
    std::vector<uint8_t> back(100);
    uint32_t amount = 100;
    ASSERT_TRUE(ReadAt(m_holder, back.data(), MiB + 100, &amount));
    EXPECT_EQ(amount, 100u);
    // Index 4 is offset MiB + 104, the last byte kept; index 5 is the first one cut off.
    EXPECT_EQ(back[4], 0xAB);
    for (size_t i = 5; i < 100; ++i)
        ASSERT_EQ(back[i], 0) << i;
    m_holder.Release();
    // If unit 2 had stayed dirty, its write at close would have made the file longer than this.
    EXPECT_EQ(file.record.size, MiB + 200);
}

class VerifyLayer : public testing::Test
{
protected:
    void SetUp() override
    {
        s_requests.clear();
        s_corruptWrites = false;
    }
    // Also runs after a failed assertion, so a test that stops early cannot leave corruption on
    // for the next one.
    void TearDown() override { s_corruptWrites = false; }
    TestStack m_stack{&s_memoryLayer, &s_recorder, &s_writeVerifyLayer};
};

// A write must start on a multiple of 1 MiB and end on one too, unless it reaches the end of the
// file or passes it.
TEST_F(VerifyLayer, WritesOffAChunkBoundaryOrShortOfTheEndFailWithoutWriting)
{
    const std::vector<uint8_t> content = Pattern(3 * MiB);
    struct Case
    {
        int64_t offset;
        uint32_t amount;
        bool accepted;
    };
    // The file is 3 MiB long. From 2 MiB, 5 bytes stop inside the last chunk and are refused,
    // while MiB + 5 bytes run past the end and are accepted. From 3 MiB, 10 bytes simply append.
    const Case cases[] = {
        {100, MiB, false},   {MiB + 1, 10, false},     {0, MiB + 5, false}, {MiB, MiB, true},
        {2 * MiB, 5, false}, {2 * MiB, MiB + 5, true}, {3 * MiB, 10, true}, {0, 3 * MiB, true},
    };
    for (const Case& c : cases) {
        // A new file for every case, so growth in one does not move the end for the next.
        MemoryFile file(content);
        OpenArgs args;
        args.buffer = &file.record;
        StackedHandleRef holder;
        ASSERT_TRUE(OpenOn(&holder, m_stack.Top(), args));
        s_requests.clear();
        const std::vector<uint8_t> data = Pattern(c.amount, 3);
        EXPECT_EQ(WriteAt(holder, data.data(), c.offset, c.amount), c.accepted)
            << c.offset << " " << c.amount;
        if (!c.accepted) {
            EXPECT_TRUE(s_requests.empty()) << c.offset;
            EXPECT_EQ(file.Bytes(), content);
            continue;
        }
        EXPECT_EQ(memcmp(file.record.data + c.offset, data.data(), c.amount), 0);
        // Every chunk was read back: one read per chunk after the one write.
        const uint32_t chunks = (c.amount + MiB - 1) / MiB;
        // MiB + 5 bytes round up to two chunks, so three requests are expected: one write and two
        // reads.
        EXPECT_EQ(s_requests.size(), 1u + chunks) << c.offset;
        int64_t size = 0;
        EXPECT_TRUE(StackedGetSize(&holder, &size));
        EXPECT_EQ(size, std::max<int64_t>(3 * MiB, c.offset + c.amount));
    }
}

TEST_F(VerifyLayer, ALayerBelowThatCorruptsWhatItStoresFailsTheReadBack)
{
    MemoryFile file(Pattern(2 * MiB));
    OpenArgs args;
    args.buffer = &file.record;
    StackedHandleRef holder;
    ASSERT_TRUE(OpenOn(&holder, m_stack.Top(), args));
    const std::vector<uint8_t> data = Pattern(MiB, 9);
    s_corruptWrites = true;
    EXPECT_FALSE(WriteAt(holder, data.data(), MiB, MiB));
    // The bytes stay written as they came out below.
    EXPECT_EQ(file.record.data[MiB], uint8_t(data[0] ^ 0x5A));
    s_corruptWrites = false;
    // The same write passes once the corruption stops, so an earlier failure does not stick to the
    // handle.
    EXPECT_TRUE(WriteAt(holder, data.data(), MiB, MiB));
}

TEST_F(VerifyLayer, VerifiedStackWritesADirectFileThroughTheCache)
{
    TestSupport::TempFolder folder;
    const std::string path = folder.File("storage.bin", std::string(100, 'x'));
    StackedHandleRef holder;
    OpenRequest request;
    request.path = path.c_str();
    request.flags = Kestrave::File::Perm::read | Kestrave::File::Perm::write |
                    Kestrave::File::Mode::openExisting;
    ASSERT_TRUE(OpenStackedHandle(&holder, STACK_DIRECT | STACK_VERIFY, nullptr, request));
    const std::vector<uint8_t> data = Pattern(2 * MiB + MiB / 2, 5);
    // Unaligned pieces: the cache turns them into whole units for the verify layer.
    for (size_t at = 0; at < data.size(); at += 300000) {
        // The 2621440 bytes make eight pieces of 300000 and a last one of 221440.
        const uint32_t piece = uint32_t(std::min<size_t>(300000, data.size() - at));
        ASSERT_TRUE(WriteAt(holder, data.data() + at, int64_t(at), piece)) << at;
    }
    int64_t size = 0;
    EXPECT_TRUE(StackedGetSize(&holder, &size));
    EXPECT_EQ(size, int64_t(data.size()));
    // Must come before the file is read back, as closing writes out what the cache still holds.
    holder.Release();
    FILE* in = fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // One byte more than expected, so a file left too long gives a larger count instead of passing
    // unnoticed.
    std::vector<uint8_t> back(data.size() + 1);
    const size_t got = fread(back.data(), 1, back.size(), in);
    fclose(in);
    ASSERT_EQ(got, data.size());
    back.resize(got);
    EXPECT_EQ(back, data);
}

namespace {

std::vector<std::pair<std::string, std::string>> s_failures;

void RecordFailure(const char* name, const char* text)
{
    // Stored as strings, so the record does not depend on how long the caller's text lives.
    s_failures.emplace_back(name, text);
}

std::string Hex(const uint8_t digest[16])
{
    // Room for 32 hex digits and the terminating zero.
    char text[33];
    Kestrave::Util::MD5ToString(digest, text, 33);
    return text;
}

} // namespace

class SigningLayer : public testing::Test
{
protected:
    void SetUp() override
    {
        // The setting is shared by the whole process, so it is kept here and put back in TearDown.
        m_checks = SFileGetSignatureChecks();
        SFileSetSignatureChecks(1);
        SFileSetSignatureFailureCallback(RecordFailure);
        s_failures.clear();
        strcpy(m_archive.m_name, "base.tsr");
    }
    void TearDown() override
    {
        SFileSetSignatureChecks(m_checks);
        SFileSetSignatureFailureCallback(nullptr);
        // Assertions raised by the tested code are only recorded, so they are turned into test
        // failures here.
        for (const TestSupport::RecordedAssertion& assertion : m_assertions.Assertions())
            ADD_FAILURE() << "assertion " << assertion.expression;
    }
    // A member of the archive at block 0 over the bytes, its MD5 to be checked against `md5`.
    void AddMember(MemoryFile* file, const uint8_t md5[16], uint8_t checked = 1)
    {
        m_entry = {};
        m_entry.size = file->record.size;
        m_entry.sizealloc = file->record.size;
        memcpy(m_entry.md5, md5, 16);
        m_entry.md5Checked = checked;
        m_archive.m_blockTable.assign(1, m_entry);
        m_file = file;
    }
    void AddMemberWithItsMD5(MemoryFile* file)
    {
        const Kestrave::Util::MD5Digest md5 =
            Kestrave::Util::MD5::Digest(file->record.data, int32_t(file->record.size));
        AddMember(file, md5.bytes);
    }
    bool OpenMember(StackedHandleRef* holder, uint32_t flags = 0)
    {
        OpenArgs args;
        args.buffer = &m_file->record;
        args.archive = &m_archive;
        args.block = &m_entry;
        args.blockIndex = 0;
        args.flags = flags;
        args.name = "Dir\\Member.bin";
        return OpenOn(holder, m_stack.Top(), args);
    }
    bool Checked() const { return System_SFile::GetBlockEntry(&m_archive, 0).md5Checked != 0; }
    // Reads [from, to) in pieces; false at the first failed piece.
    bool ReadRange(const StackedHandleRef& holder, int64_t from, int64_t to, uint32_t piece)
    {
        std::vector<uint8_t> buffer(piece);
        for (int64_t at = from; at < to; at += piece) {
            // Set again on every pass because the read overwrites it; the last piece is cut to the
            // end of the range.
            uint32_t amount = uint32_t(std::min<int64_t>(piece, to - at));
            if (!ReadAt(holder, buffer.data(), at, &amount))
                return false;
        }
        return true;
    }

    TestSupport::AssertRecorder m_assertions;
    int32_t m_checks = 0;
    System_SFile::Archive m_archive;
    System_SFile::BlockEntry m_entry = {};
    MemoryFile* m_file = nullptr;
    TestStack m_stack{&s_memoryLayer, &s_signingLayer};
};

TEST_F(SigningLayer, AFarSeekAddsNothingAndReadingInOrderCompletesTheCheck)
{
    const std::vector<uint8_t> content = Pattern(20 * MiB);
    MemoryFile file(content);
    AddMemberWithItsMD5(&file);
    StackedHandleRef holder;
    ASSERT_TRUE(OpenMember(&holder));
    // Starting 10 MiB in leaves too large a gap to catch up, so the sum never starts and the mark
    // stays set.
    EXPECT_TRUE(ReadRange(holder, 10 * MiB, 20 * MiB, MiB));
    EXPECT_TRUE(Checked());
    EXPECT_TRUE(ReadRange(holder, 0, 20 * MiB, MiB));
    EXPECT_FALSE(Checked());
    EXPECT_TRUE(s_failures.empty());
}

TEST_F(SigningLayer, SmallGapsAreCaughtUpThroughTheLayerBelow)
{
    const std::vector<uint8_t> content = Pattern(50000);
    MemoryFile file(content);
    // A wrong MD5 makes completion visible: the last read can fail only if the sum ran through to
    // the end, gaps included.
    uint8_t wrong[16] = {};
    AddMember(&file, wrong);
    StackedHandleRef holder;
    ASSERT_TRUE(OpenMember(&holder));
    // Reads of 3000 bytes every 4000: each gap of 1000 bytes is read and summed.
    uint8_t buffer[3000];
    bool last = true;
    // Thirteen reads leave twelve gaps. The last starts at 48000 and takes the remaining 2000
    // bytes, which ends exactly at the member's end.
    for (int64_t at = 0; at < 50000; at += 4000) {
        uint32_t amount = uint32_t(std::min<int64_t>(3000, 50000 - at));
        last = ReadAt(holder, buffer, at, &amount);
    }
    EXPECT_FALSE(last); // the check ran at the end and failed
    ASSERT_EQ(s_failures.size(), 1u);
    EXPECT_FALSE(Checked());
}

TEST_F(SigningLayer, OnePieceMismatchFailsSilentlyThenIsReportedAfterARepair)
{
    const std::vector<uint8_t> content = Pattern(20);
    MemoryFile file(content);
    const uint8_t expected[16] = {0x11, 0x22};
    AddMember(&file, expected);
    StackedHandleRef holder;
    ASSERT_TRUE(OpenMember(&holder));
    uint8_t buffer[20];
    uint32_t amount = 20;
    EXPECT_FALSE(ReadAt(holder, buffer, 0, &amount));
    EXPECT_TRUE(s_failures.empty());
    EXPECT_TRUE(Checked());

    // Set by hand in place of a real repair. With it the same mismatch is final: it is reported
    // and the mark is cleared.
    holder.Get()->repaired = 1;
    amount = 20;
    EXPECT_FALSE(ReadAt(holder, buffer, 0, &amount));
    ASSERT_EQ(s_failures.size(), 1u);
    const Kestrave::Util::MD5Digest computed = Kestrave::Util::MD5::Digest(content.data(), 20);
    EXPECT_EQ(s_failures[0].first, "Dir\\Member.bin");
    // The text carries the digest computed from the data, not the expected one.
    EXPECT_EQ(s_failures[0].second, Hex(computed.bytes) + " 20 0\nbase.tsr\n");
    EXPECT_FALSE(Checked());

    // The signature map's entry for the name wins over the block's MD5.
    holder.Release();
    // The reported failure cleared the mark, and without it the next open would have nothing to
    // check.
    m_archive.m_blockTable[0].md5Checked = 1;
    std::array<uint8_t, 16> mapped;
    memcpy(mapped.data(), computed.bytes, 16);
    // The key is in lower case while the open uses "Dir\\Member.bin", so the lookup must ignore
    // case. The block's MD5 is still the wrong one, so success proves that this entry was used.
    m_archive.m_fileSignatures["dir\\member.bin"] = mapped;
    ASSERT_TRUE(OpenMember(&holder));
    amount = 20;
    EXPECT_TRUE(ReadAt(holder, buffer, 0, &amount));
    EXPECT_FALSE(Checked());
}

TEST_F(SigningLayer, AHalfReadMemberResumesItsMD5AtTheNextOpen)
{
    const std::vector<uint8_t> content = Pattern(4 * MiB);
    MemoryFile file(content);
    AddMemberWithItsMD5(&file);
    StackedHandleRef holder;
    ASSERT_TRUE(OpenMember(&holder));
    ASSERT_TRUE(ReadRange(holder, 0, 2 * MiB, 65536));
    // Closing halfway stores the running sum and its position in the archive; the next open takes
    // it out of the list again.
    holder.Release();
    ASSERT_EQ(m_archive.m_savedSigningStates.size(), 1u);
    EXPECT_EQ(m_archive.m_savedSigningStates[0].position, 2 * MiB);

    // Only the second half is read: the check completes with the first half's saved state.
    ASSERT_TRUE(OpenMember(&holder));
    EXPECT_TRUE(m_archive.m_savedSigningStates.empty());
    EXPECT_TRUE(ReadRange(holder, 2 * MiB, 4 * MiB, 65536));
    // A cleared mark with no failure recorded means that the sum finished and matched.
    EXPECT_FALSE(Checked());
    EXPECT_TRUE(s_failures.empty());
}

TEST_F(SigningLayer, WrittenFilesStoreTheSumsTheArchiveAsksFor)
{
    const std::vector<uint8_t> content = Pattern(5000);
    const uint32_t crc = Kestrave::Util::CRC32(content.data(), 5000, 0);
    const Kestrave::Util::MD5Digest md5 = Kestrave::Util::MD5::Digest(content.data(), 5000);
    const uint8_t none[16] = {};
    struct Case
    {
        uint32_t flags;
        bool crc;
        bool md5;
    };
    // Bit 1 asks for the CRC and bit 4 for the MD5, so 5 stores both and 0 neither; a sum not
    // asked for stays zero.
    const Case cases[] = {{5, true, true}, {1, true, false}, {4, false, true}, {0, false, false}};
    for (const Case& c : cases) {
        MemoryFile empty(std::vector<uint8_t>{});
        AddMember(&empty, none, 0);
        // Changes just the entry given to the open; the table copy was made before this and keeps
        // size 0.
        m_entry.size = 5000;
        m_archive.m_checksumFlags = c.flags;
        StackedHandleRef holder;
        ASSERT_TRUE(OpenMember(&holder, kOpenForWrite));
        for (uint32_t at = 0; at < 5000; at += 1000)
            ASSERT_TRUE(WriteAt(holder, content.data() + at, at, 1000));
        // The close has to happen before the table is read, since the finished sums are looked up
        // there.
        holder.Release();
        const System_SFile::BlockEntry stored = System_SFile::GetBlockEntry(&m_archive, 0);
        EXPECT_EQ(stored.crc32, c.crc ? crc : 0u) << c.flags;
        EXPECT_EQ(memcmp(stored.md5, c.md5 ? md5.bytes : none, 16), 0) << c.flags;
        EXPECT_EQ(empty.Bytes(), content);
    }
}

TEST_F(SigningLayer, ArchiveMembersWithASignatureAreCheckedWhenReadWhole)
{
    System_TSRGlobals::Globals* globals = System_TSRGlobals::GetGlobals();
    const bool repairOff = globals->repairOff != 0;
    const bool retryOff = globals->readRetryOff != 0;
    // Repair and retry are turned off so that the bad member fails on its first read. Both are
    // process-wide, hence the values saved above.
    SFileDisableRepair(true);
    SFileEnableReadRetry(false);
    TesralTest::TsrFixture fixture;
    fixture.Add("good.txt", Pattern(3000, 4)).Add("bad.txt", Pattern(3000, 5));
    TestSupport::TempFolder folder;
    const std::string path = TesralTest::WriteStorage(folder.Path("signed.tsr"), fixture.Build());
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    const std::vector<uint8_t> good = Pattern(3000, 4);
    // Signatures are set by name, without the archive handle, and after the archive is open.
    ASSERT_TRUE(SetFileSignature("good.txt", Kestrave::Util::MD5::Digest(good.data(), 3000).bytes));
    const uint8_t wrong[16] = {9};
    ASSERT_TRUE(SetFileSignature("bad.txt", wrong));

    std::vector<uint8_t> buffer(3000);
    uint32_t got = 0;
    HSFile file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "good.txt", 0, &file));
    // One read covers all 3000 bytes, so the whole member is checked before the call returns.
    EXPECT_TRUE(SFileReadFile(file, buffer.data(), 3000, &got));
    EXPECT_EQ(buffer, good);
    SFileCloseFile(file);
    EXPECT_FALSE(SFileIsFileSignatureChecked("good.txt"));

    // Read whole and not repaired: the failure is silent and the mark stays for the next try.
    ASSERT_TRUE(SFileOpenFile(archive, "bad.txt", 0, &file));
    EXPECT_FALSE(SFileReadFile(file, buffer.data(), 3000, &got));
    SFileCloseFile(file);
    EXPECT_TRUE(s_failures.empty());
    EXPECT_TRUE(SFileIsFileSignatureChecked("bad.txt"));
    System_SFile::SFileResetSignatureChecks();
    SFileCloseArchive(archive);
    SFileDisableRepair(repairOff);
    // The saved value says that retry is off while the function takes whether it is on, hence the
    // negation.
    SFileEnableReadRetry(!retryOff);
}
