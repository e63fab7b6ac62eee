// The IO stack protocol and the stacked handle: the build order and the visiting order of
// requests, the shared stacks, the handle's allocation and reference count; the basic layers
// (memory, data offset, direct, locking) and the members' error handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/Layers/BasicLayers.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/IO/TsrErrorHandler.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Support/AssertRecorder.h"
#include "Support/NewestError.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"

using namespace System_Tesral;

namespace {

// The layers are plain function pointers without an object of their own, so they report through
// this shared list. A test has to clear it before it sends a request.
std::vector<std::string> s_visits;

// A layer that records its name for Read and Close and passes the request down.
template <int N> bool Record(const IOStackLayer* layer, StackParms* parms)
{
    // The template argument N picks the name, so this order has to match the numbers given to the
    // recording layers below.
    static const char* const names[] = {"member",   "memory",  "direct", "offset",
                                        "delta",    "signing", "verify", "cache",
                                        "metadata", "md5",     "locking"};
    s_visits.push_back(names[N]);
    // The answer of the layers below is returned unchanged, which lets a test see what the
    // terminal layer said.
    return PassDown(layer, parms);
}

template <int N> constexpr IOStackLayer RecordingLayer(uint32_t bit)
{
    // In the function list the second place is Close and the third is Read. The others stay null,
    // so such requests skip this layer.
    return {bit,
            nullptr,
            {nullptr, Record<N>, Record<N>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
             nullptr, nullptr}};
}

const IOStackLayer s_recMember = RecordingLayer<0>(STACK_TSR);
const IOStackLayer s_recMemory = RecordingLayer<1>(STACK_MEMORY);
const IOStackLayer s_recDirect = RecordingLayer<2>(STACK_DIRECT);
const IOStackLayer s_recOffset = RecordingLayer<3>(STACK_DATA_OFFSET);
const IOStackLayer s_recDelta = RecordingLayer<4>(STACK_DELTA);
const IOStackLayer s_recSigning = RecordingLayer<5>(STACK_SIGNING);
const IOStackLayer s_recVerify = RecordingLayer<6>(STACK_VERIFY);
const IOStackLayer s_recCache = RecordingLayer<7>(STACK_CACHE);
const IOStackLayer s_recMetadata = RecordingLayer<8>(STACK_METADATA);
const IOStackLayer s_recMD5 = RecordingLayer<9>(STACK_MD5VERIFY);
const IOStackLayer s_recLocking = RecordingLayer<10>(STACK_LOCKING);
// A layer with no flag bit and no functions leaves no trace in the visits or in the stack's flags.
// It takes the pass-through place in the set below.
const IOStackLayer s_recEmpty = {0, nullptr, {}};

// The set is filled by position, so each entry has to stand where LayerSet expects it.
const LayerSet s_recording = {&s_recMember, &s_recMemory,   &s_recDirect, &s_recOffset,
                              &s_recDelta,  &s_recSigning,  &s_recEmpty,  &s_recVerify,
                              &s_recCache,  &s_recMetadata, &s_recMD5,    &s_recLocking};

// The layers a Read visits on a stack built from the recording tables, top first.
std::string Visits(uint32_t flags, bool* result = nullptr, uintptr_t* topFlags = nullptr)
{
    // Each stack starts as a copy of the terminal layer, and the build puts the other layers on
    // top of it.
    IOStackLayer top = s_terminalLayer;
    BuildStack(&top, flags, s_recording);
    s_visits.clear();
    StackParms parms = {};
    parms.op = kOpRead;
    const bool answer = SendRequest(&top, &parms);
    if (result)
        *result = answer;
    // The flags have to be read before the layers are freed.
    if (topFlags)
        *topFlags = top.flags;
    FreeStackLayers(&top);
    std::string joined;
    for (const std::string& name : s_visits)
        joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

} // namespace

TEST(IOStack, EveryLayerVisitedTopDownInBuildOrderEndingAtTheTerminal)
{
    bool result = true;
    uintptr_t topFlags = 0;
    // The cache and offset bits are not asked for. Verify brings in the cache, and the offset
    // layer is added unless STACK_NO_OFFSET is set, so both appear in the visits and in the flags.
    const uint32_t all = STACK_TSR | STACK_DELTA | STACK_SIGNING | STACK_PASSTHROUGH |
                         STACK_VERIFY | STACK_METADATA | STACK_MD5VERIFY | STACK_LOCKING;
    EXPECT_EQ(Visits(all, &result, &topFlags),
              "locking md5 metadata cache verify signing delta offset member");
    EXPECT_FALSE(result); // the terminal's Read
    // The pass-through layer has no bit of its own, so its request bit is missing from the
    // finished stack.
    EXPECT_EQ(topFlags,
              uintptr_t(all | STACK_CACHE | STACK_DATA_OFFSET) & ~uintptr_t(STACK_PASSTHROUGH));
}

TEST(IOStack, BuildOrderCases)
{
    struct Case
    {
        uint32_t flags;
        const char* visits;
    };
    // Only one storage layer is used: the archive member goes before memory, and memory before
    // direct. The cache shows up together with verify, while STACK_CACHE alone adds no layer here.
    const Case cases[] = {
        {0, "offset"},
        {STACK_NO_OFFSET, ""},
        {STACK_TSR | STACK_MEMORY | STACK_DIRECT, "offset member"},
        {STACK_MEMORY | STACK_DIRECT | STACK_NO_OFFSET, "memory"},
        {STACK_DIRECT, "offset direct"},
        {STACK_VERIFY, "cache verify offset"},
        {STACK_CACHE, "offset"},
        {STACK_PASSTHROUGH | STACK_NO_OFFSET, ""},
        {STACK_DIRECT | STACK_LOCKING | STACK_MD5VERIFY, "locking md5 offset direct"},
        {STACK_KESTRAR | STACK_MEMORY, "offset memory"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Visits(c.flags), c.visits) << std::hex << c.flags;
}

TEST(IOStack, OnlyImplementingLayersAreVisited)
{
    // The offset layer has no Close: a Close runs on the member layer below it only.
    IOStackLayer top = s_terminalLayer;
    // Only the third place, Read, is filled. A Close has to step over this layer without ending
    // there.
    const IOStackLayer offsetWithoutClose = {
        STACK_DATA_OFFSET, nullptr, {nullptr, nullptr, Record<3>}};
    // A copy is changed, so the shared recording set keeps its own offset layer for the other
    // tests.
    LayerSet layers = s_recording;
    layers.dataOffset = &offsetWithoutClose;
    BuildStack(&top, STACK_TSR | STACK_LOCKING, layers);
    s_visits.clear();
    StackParms parms = {};
    parms.op = kOpClose;
    SendRequest(&top, &parms);
    EXPECT_EQ(s_visits, (std::vector<std::string>{"locking", "member"}));
    FreeStackLayers(&top);
}

TEST(IOStack, StacksAreSharedPerRequestWord)
{
    const IOStackLayer* member = GetIOStack(STACK_TSR);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(GetIOStack(STACK_TSR), member);
    EXPECT_NE(GetIOStack(STACK_TSR | STACK_CACHE), member);
    // The stack's flags name the layers it really has, including the offset layer that the request
    // word didn't mention.
    EXPECT_EQ(member->flags, uintptr_t(STACK_TSR | STACK_DATA_OFFSET));
    EXPECT_EQ(GetDirectStack(), GetIOStack(STACK_DIRECT));

    // Many threads asking for one new word all get the same stack.
    std::vector<const IOStackLayer*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back(
            [&seen, i] { seen[i] = GetIOStack(STACK_MEMORY | STACK_LOCKING | 0x20); });
    // The results may be read only after every thread has been joined.
    for (std::thread& thread : threads)
        thread.join();
    for (const IOStackLayer* stack : seen)
        EXPECT_EQ(stack, seen[0]);
}

TEST(IOStack, ArchiveMemberTogetherWithTheOtherFormatIsAnAssertion)
{
    TestSupport::AssertRecorder recorder;
    IOStackLayer top = s_terminalLayer;
    // The build goes on after the assertion and leaves a stack that still has to be freed.
    BuildStack(&top, STACK_TSR | STACK_KESTRAR);
    FreeStackLayers(&top);
    EXPECT_TRUE(recorder.Saw("! ( ( flags & STACK_TSR ) && ( flags & STACK_KESTRAR ) )"));
}

TEST(IOStack, WithoutAStorageLayerOpenFailsAndAddressSpanKeepsTheRange)
{
    StackedHandleRef holder;
    // A stack without a member, memory or direct layer has nothing that could open a file, so the
    // call fails and the holder stays empty.
    EXPECT_FALSE(OpenStackedHandle(&holder, STACK_PASSTHROUGH, nullptr, OpenRequest()));
    EXPECT_FALSE(holder);

    ASSERT_TRUE(OpenMemoryFile(&holder, nullptr));
    // The offset and length are arbitrary. A memory file has no other address to offer, so the
    // call succeeds and leaves both as they were.
    int64_t offset = 77;
    uint32_t length = 5;
    EXPECT_TRUE(SFileGetPhysicalAddressSpan(&holder, &offset, &length, 0));
    EXPECT_EQ(offset, 77);
    EXPECT_EQ(length, 5u);
}

namespace {

// Counts across all handles, so a test has to reset it before use.
std::atomic<int> s_closes{0};

// Answers the Close itself and doesn't pass it down, so the layers below never see it.
bool CountClose(const IOStackLayer*, StackParms*)
{
    ++s_closes;
    return true;
}

} // namespace

TEST(StackedHandle, LastReleaseSendsExactlyOneClose)
{
    IOStackLayer top = s_terminalLayer;
    const IOStackLayer counting = {0x100000, nullptr, {nullptr, CountClose}};
    PushLayer(&top, &counting);
    s_closes = 0;
    StackedHandle* handle = AllocateStackedHandle(nullptr, nullptr, nullptr, 0);
    // The handle points at a stack on this function's own frame. The last reference must therefore
    // be gone before the layers are freed at the end.
    handle->stack = &top;
    {
        StackedHandleRef first(handle);
        StackedHandleRef second = first;
        StackedHandleRef third;
        third.Assign(handle);
        // The copy and the Assign each add a reference to the first one, which makes three
        // holders.
        EXPECT_EQ(handle->refCount.load(), 3u);
        first.Release();
        second.Release();
        // The third holder still has the handle, so two releases send nothing.
        EXPECT_EQ(s_closes.load(), 0);
        EXPECT_FALSE(second);
    }
    // The third holder was never released by hand; leaving the scope did it and sent the single
    // Close. The handle must not be touched from here on.
    EXPECT_EQ(s_closes.load(), 1);
    StackedHandleRef empty;
    // Releasing an empty holder or a null handle is allowed and sends no Close.
    empty.Release();
    StackedHandle::Release(nullptr);
    EXPECT_EQ(s_closes.load(), 1);
    FreeStackLayers(&top);
}

TEST(StackedHandle, OneAlignedAllocationWithNameTableHandlerAndErrorHandler)
{
    System_SFile::BlockEntry single = {};
    single.flags = TSR_COMPRESSED_SCOMP | TSR_FILE_SINGLESECTOR;
    single.size = 100000;
    single.sizealloc = 900;
    // A null name still takes 1 byte for its terminator. A single-sector member counts as one
    // sector whatever its size, which gives (1 + 2) * 4 = 12 bytes of table.
    HandleLayout layout = ComputeHandleLayout(nullptr, &single, 4096, 0);
    EXPECT_EQ(layout.nameBytes, 1u);
    EXPECT_EQ(layout.sectorTableBytes, 12u);

    System_SFile::BlockEntry sectored = single;
    sectored.flags = TSR_COMPRESSED_SCOMP;
    sectored.size = 4096 * 3 + 1;
    // 3 * 4096 + 1 bytes need 4 sectors, and the table has two entries more than sectors: 6
    // entries of 4 bytes.
    EXPECT_EQ(ComputeHandleLayout("a/b", &sectored, 4096, 0).sectorTableBytes, 6u * 4);
    EXPECT_EQ(ComputeHandleLayout("a/b", &sectored, 4096, 0).nameBytes, 4u);
    EXPECT_EQ(ComputeHandleLayout("a/b", &sectored, 4096, kOpenNoSectorRoom).sectorTableBytes, 0u);
    System_SFile::BlockEntry plain = sectored;
    // Without a compression flag the sectors need no table.
    plain.flags = 0;
    EXPECT_EQ(ComputeHandleLayout(nullptr, &plain, 4096, 0).sectorTableBytes, 0u);
    // A member of 0 bytes counts one sector; a size far beyond what the stored bytes could hold
    // a table for gets no room rather than a huge one.
    System_SFile::BlockEntry empty = sectored;
    empty.size = 0;
    EXPECT_EQ(ComputeHandleLayout(nullptr, &empty, 4096, 0).sectorTableBytes, 3u * 4);
    System_SFile::BlockEntry huge = sectored;
    // 2^60 bytes in sectors of 512 would ask for 2^51 sectors, while the member stores only 900
    // bytes.
    huge.size = int64_t(1) << 60;
    EXPECT_EQ(ComputeHandleLayout(nullptr, &huge, 512, 0).sectorTableBytes, 0u);

    StackedHandle* handle =
        AllocateStackedHandle("a/b", nullptr, &sectored, kOpenCollectBadSectors);
    // A new handle belongs to no holder yet, so this test has to free it by hand at the end.
    EXPECT_EQ(handle->refCount.load(), 0u);
    EXPECT_EQ(handle->repairable, 1);
    EXPECT_EQ(handle->blockIndex, kNoBlockIndex);
    uintptr_t previous = 0;
    // The parts are listed in the order in which they lie in memory. Each must start at an aligned
    // address above the one before it.
    for (int32_t part :
         {kPartRecord, kPartName, kPartSectorTable, kPartIOHandler, kPartErrorHandler}) {
        auto address = reinterpret_cast<uintptr_t>(GetTsrHandleRecordPreallocPart(handle, part));
        EXPECT_EQ(address % alignof(std::max_align_t), 0u) << part;
        EXPECT_GT(address, previous) << part;
        previous = address;
    }
    const auto* table =
        static_cast<uint8_t*>(GetTsrHandleRecordPreallocPart(handle, kPartSectorTable));
    // The table has room for 6 entries of 4 bytes and must start out as zeros.
    for (size_t i = 0; i < 24; ++i)
        EXPECT_EQ(table[i], 0);
    TestSupport::AssertRecorder recorder;
    // 5 names none of the parts, which gives an assertion and a null result.
    EXPECT_EQ(GetTsrHandleRecordPreallocPart(handle, 5), nullptr);
    EXPECT_TRUE(recorder.Saw("!\"Wrong PreallocPos for GetTsrHandleRecordPreallocPart\""));
    FreeStackedHandle(handle);
}

namespace {

// The amount goes in as the number of bytes wanted and comes back as the number read.
bool ReadAt(const StackedHandleRef& holder, void* buffer, int64_t offset, uint32_t* amount)
{
    return StackedRead(&holder, buffer, offset, amount);
}

} // namespace

TEST(BasicLayers, MemoryFiles)
{
    StackedHandleRef fresh;
    // Without a record from the caller the file starts with 32768 bytes.
    ASSERT_TRUE(OpenMemoryFile(&fresh, nullptr));
    int64_t size = 0;
    EXPECT_TRUE(StackedGetSize(&fresh, &size));
    EXPECT_EQ(size, 32768);

    // The caller owns this record. The file starts out empty, and its contents can be looked at
    // directly and outlive the handle.
    MemoryBuffer record = {};
    StackedHandleRef file;
    ASSERT_TRUE(OpenMemoryFile(&file, &record));
    const char bytes[] = "0123456789";
    uint32_t amount = 10;
    // Writing 10 bytes at offset 100 of an empty file makes it grow to 110.
    EXPECT_TRUE(StackedWrite(&file, bytes, 100, &amount));
    EXPECT_EQ(record.size, 110u);
    EXPECT_EQ(memcmp(record.data + 100, bytes, 10), 0);

    char back[16] = {};
    amount = 16;
    // Only 6 bytes lie between 104 and the end at 110. A short read still succeeds and lowers the
    // amount.
    EXPECT_TRUE(ReadAt(file, back, 104, &amount));
    EXPECT_EQ(amount, 6u);
    EXPECT_EQ(std::string(back, 6), "456789");
    amount = 4;
    // Reading exactly at the end succeeds with 0 bytes, while one byte further is an error.
    EXPECT_TRUE(ReadAt(file, back, 110, &amount));
    EXPECT_EQ(amount, 0u);
    EXPECT_FALSE(ReadAt(file, back, 111, &amount));

    amount = 1;
    // The write would end at 4 GiB, one more than a 32-bit size can express. It is refused and the
    // file stays as it was.
    EXPECT_FALSE(StackedWrite(&file, bytes, 0xFFFFFFFFll, &amount));
    EXPECT_FALSE(StackedSetSize(&file, 0x100000000ll));
    EXPECT_EQ(record.size, 110u);
    // Shrinking keeps the bytes in front of the new end.
    EXPECT_TRUE(StackedSetSize(&file, 104));
    EXPECT_EQ(record.size, 104u);
    EXPECT_EQ(memcmp(record.data + 100, bytes, 4), 0);
    file.Release();
    // The data is freed only after the handle has let go of it, and with free, not delete.
    free(record.data);
}

TEST(BasicLayers, DataOffsetShiftsDirectFilePositions)
{
    TestSupport::TempFolder folder;
    const std::string path = folder.Path("storage.bin");
    std::vector<uint8_t> content(2048);
    // i * 7 alone repeats every 256 bytes, so the block number is added: content[0] is 0 while
    // content[512] is 2. A read that ignored the offset would return the wrong byte.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 7 + i / 256);
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(content.data(), 1, content.size(), out);
    fclose(out);

    StackedHandleRef holder;
    OpenRequest request;
    request.path = path.c_str();
    request.flags = Kestrave::File::Perm::read | Kestrave::File::Mode::openExisting;
    ASSERT_TRUE(OpenStackedHandle(&holder, STACK_DIRECT, nullptr, request));
    EXPECT_EQ(holder.Get()->block.size, 2048);
    EXPECT_STREQ(holder.Get()->name, path.c_str());
    // From here on position 0 of the handle means byte 512 of the file, and the reported size
    // shrinks by the same 512.
    holder.Get()->dataOffset = 512;
    uint8_t byte = 0;
    uint32_t amount = 1;
    ASSERT_TRUE(ReadAt(holder, &byte, 0, &amount));
    EXPECT_EQ(byte, content[512]);
    int64_t size = 0;
    EXPECT_TRUE(StackedGetSize(&holder, &size));
    EXPECT_EQ(size, 2048 - 512);
    holder.Release();

    const std::string missing = folder.Path("missing.bin");
    request.path = missing.c_str();
    // A failed open must leave the holder empty, so there is nothing to release.
    EXPECT_FALSE(OpenStackedHandle(&holder, STACK_DIRECT, nullptr, request));
    EXPECT_FALSE(holder);
}

TEST(BasicLayers, LockingSerialisesTwoThreadsGrowingOneMemoryFile)
{
    MemoryBuffer record = {};
    StackedHandleRef holder;
    OpenRequest request;
    request.buffer = &record;
    ASSERT_TRUE(OpenStackedHandle(&holder, STACK_MEMORY | STACK_LOCKING, nullptr, request));
    EXPECT_NE(holder.Get()->lockingData, nullptr);
    constexpr uint32_t kPiece = 64;
    constexpr int kRounds = 2000;
    // The two threads write alternate pieces: tag 0 takes the even ones and tag 1 the odd ones.
    // For i = 3 and tag 1 the offset is (3 * 2 + 1) * 64 = 448.
    auto writer = [&holder](uint8_t tag) {
        std::vector<uint8_t> piece(kPiece, tag);
        for (int i = 0; i < kRounds; ++i) {
            uint32_t amount = kPiece;
            const int64_t offset = (int64_t(i) * 2 + tag) * kPiece;
            EXPECT_TRUE(StackedWrite(&holder, piece.data(), offset, &amount));
            uint8_t back[kPiece];
            amount = kPiece;
            // One thread reads its piece back while the other may be growing the same file.
            EXPECT_TRUE(StackedRead(&holder, back, offset, &amount));
            EXPECT_EQ(back[kPiece - 1], tag);
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    a.join();
    b.join();
    // Two writers with 2000 pieces of 64 bytes give 256000 bytes, whichever thread finishes first.
    ASSERT_EQ(record.size, 2u * kRounds * kPiece);
    // The piece number i / 64 is even for tag 0 and odd for tag 1, so its parity is the expected
    // byte.
    for (uint32_t i = 0; i < record.size; ++i)
        ASSERT_EQ(record.data[i], (i / kPiece) % 2) << i;
    holder.Release();
    free(record.data);
}

TEST(ErrorHandlers, BaseHandlerRefusesEveryRepair)
{
    StackedHandle* member = AllocateStackedHandle("dir\\member.txt", nullptr, nullptr, 0);
    // The allocation reserves room for the name given to it, but this test sets the pointer and
    // copies the text itself. The room fits because the same string was passed above.
    member->name = static_cast<char*>(GetTsrHandleRecordPreallocPart(member, kPartName));
    strcpy(member->name, "dir\\member.txt");
    Kestrave::Tesral::TsrErrorHandler handler;
    uint8_t buffer[8] = {};
    uint32_t amount = 8;
    struct Case
    {
        // Must be spelled exactly like the method it goes with, since the expected error text is
        // built from it.
        const char* operation;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"HandleInitSectorTableError",
         [&] { return handler.HandleInitSectorTableError(member, buffer, 0, 8); }},
        {"HandleReadChecksumError", [&] { return handler.HandleReadChecksumError(member); }},
        {"HandleReadTSRFileError",
         [&] { return handler.HandleReadTSRFileError(member, buffer, 0, &amount); }},
        {"HandleWriteFileError", [&] { return handler.HandleWriteFileError(member, buffer, 0); }},
        {"HandleMD5BlockError",
         [&] { return handler.HandleMD5BlockError(member, buffer, 8, 0, 8, 8, buffer); }},
        {"HandleNonStreamableFileError",
         [&] { return handler.HandleNonStreamableFileError(member, buffer, 0, 8); }},
    };
    for (const Case& c : cases) {
        // The last error is cleared before each call, so the code checked below can only come from
        // that call.
        SFileSetLastError(0);
        EXPECT_FALSE(c.call()) << c.operation;
        EXPECT_EQ(TestSupport::NewestErrorText(),
                  std::string("'") + c.operation +
                      "' error handler disabled for 'dir\\member.txt'.");
        EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR);
    }
    // These two also refuse, but the test expects no error text from them and so keeps them out of
    // the table.
    EXPECT_FALSE(handler.HandleTransformError(3));
    std::vector<int32_t> bad;
    EXPECT_FALSE(handler.GetBadSectors(&bad));
    FreeStackedHandle(member);
}

TEST(ErrorHandlers, StandaloneHandlerCollectsBadSectorsInOrder)
{
    Kestrave::Tesral::TsrStandaloneRepairErrorHandler handler;
    EXPECT_TRUE(handler.HandleTransformError(3));
    EXPECT_TRUE(handler.HandleTransformError(7));
    // The 99 must be gone afterwards: the handler replaces the list instead of adding to it.
    std::vector<int32_t> bad = {99};
    EXPECT_TRUE(handler.GetBadSectors(&bad));
    EXPECT_EQ(bad, (std::vector<int32_t>{3, 7}));
}

namespace {

struct Mark
{
    Kestrave::File::StreamRecord* stream;
    int64_t offset;
    int64_t length;
};
// The streaming query is a plain function pointer, so its calls are collected here for the test to
// read.
std::vector<Mark> s_marks;

bool RecordMark(Kestrave::File::StreamRecord* stream, int64_t offset, int64_t length)
{
    s_marks.push_back({stream, offset, length});
    // The answer is what lets RepairRange report success.
    return true;
}

} // namespace

TEST(StackedHandle, RepairRangeMarksTheStorageStreamThroughTheStreamingQueries)
{
    TestSupport::TempFolder folder;
    const std::string path = folder.File("storage.bin", std::string(300, 'x'));
    StackedHandleRef holder;
    OpenRequest request;
    request.path = path.c_str();
    request.flags = Kestrave::File::Perm::read | Kestrave::File::Mode::openExisting;
    ASSERT_TRUE(OpenStackedHandle(&holder, STACK_DIRECT, nullptr, request));
    // The range is given relative to the member, whose data starts at 40 in the storage file.
    // Offset 100 therefore has to reach the stream as 140.
    holder.Get()->block.offset = 40;

    // Before streaming starts no range can be marked.
    EXPECT_FALSE(RepairRange(&holder, 100, 50));
    // An empty holder has no stream to mark and is refused.
    StackedHandleRef none;
    EXPECT_FALSE(RepairRange(&none, 0, 1));

    // The fake starts as a copy of the present queries and replaces just one, so the others keep
    // working.
    StreamingSeam fake = GetStreamingSeam();
    fake.markRangeRemote = RecordMark;
    SetStreamingSeam(&fake);
    s_marks.clear();
    EXPECT_TRUE(RepairRange(&holder, 100, 50));
    // The fake is taken out before the checks. An ASSERT that ends the test early would otherwise
    // leave it in place for later tests.
    SetStreamingSeam(nullptr);
    ASSERT_EQ(s_marks.size(), 1u);
    EXPECT_EQ(s_marks[0].stream, holder.Get()->stream);
    EXPECT_EQ(s_marks[0].offset, 140);
    EXPECT_EQ(s_marks[0].length, 50);
}
