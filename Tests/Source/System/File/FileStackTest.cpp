// File layer stack: the lazy first stack, requests falling through empty slots, the default and
// throttle layers, and the operations that change a stack.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "FileTestSupport.h"
#include "Support/AssertRecorder.h"
#include "Support/TempFolder.h"
#include "System/Debug/LeakTracking.h"
#include "System/File/File.h"
#include "System/File/ThrottleInternal.h"

namespace {

using namespace Kestrave::File;
using FileTest::CountingLayer;
using FileTest::Counts;
using FileTest::CountsOf;
using TestSupport::TempFolder;

// Kinds of the layers of a stack from the top down.
std::vector<const StackOps*> Kinds(StackedFile* top)
{
    std::vector<const StackOps*> kinds;
    for (StackedFile* layer = top; layer; layer = layer->next.m_Layer)
        kinds.push_back(layer->kind);
    return kinds;
}

std::vector<const StackOps*> CurrentKinds()
{
    StackedFileRef current;
    GetFileStack(&current);
    return Kinds(current.Get());
}

// Every test of the suite may use the throttle rig; it is set up only when asked for.
class FileStack : public ::testing::Test
{};

const std::vector<const StackOps*> kPosixOverDefault{&FileStack_Posix, &FileStack_Default};

int FirstRequestChild()
{
    bool placeholder = CurrentKinds() == std::vector<const StackOps*>{&FileStack_Lazy};
    bool answered = GetFileType("/") == kTypeDirectory;
    bool built = CurrentKinds() == kPosixOverDefault;
    return placeholder && answered && built ? 0 : 1;
}

TEST_F(FileStack, FirstRequestBuildsPosixOverDefault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process: the current stack is the placeholder until the first request, which
    // the POSIX layer answers as if the stack had always been there.
    EXPECT_EXIT(std::exit(FirstRequestChild()), ::testing::ExitedWithCode(0), "");
}

int ConcurrentFirstRequestsChild()
{
    std::atomic<int32_t> ready{0};
    std::atomic<int32_t> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            ready++;
            while (ready.load() < 8) {
            }
            if (GetFileType("/") != kTypeDirectory)
                wrong++;
        });
    }
    for (auto& thread : threads)
        thread.join();
    return wrong.load() == 0 && CurrentKinds() == kPosixOverDefault ? 0 : 1;
}

TEST_F(FileStack, ConcurrentFirstRequestsBuildOneStack)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ConcurrentFirstRequestsChild()), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileStack, DefaultLayerAnswersFalseAndShutdownTrue)
{
    StackedFileRef stack;
    StackPush(&stack, &FileStack_Default);
    Kestrave::Debug::SetLastError(77);
    for (int64_t op = 0; op < Op::Shutdown; op += 8) {
        StackRequest request{};
        request.op = op;
        EXPECT_FALSE(StackCall(&stack, &request)) << "op " << op;
    }
    StackRequest shutdown{};
    shutdown.op = Op::Shutdown;
    EXPECT_TRUE(StackCall(&stack, &shutdown));
    EXPECT_EQ(FileTest::LastError(), 77); // no layer touched the error record

    // Operation codes that name no slot find no handler.
    for (int64_t op : {int64_t{-8}, int64_t{4}, int64_t{256}, int64_t{1} << 40}) {
        StackRequest request{};
        request.op = op;
        EXPECT_FALSE(StackCall(&stack, &request)) << "op " << op;
    }
}

TEST_F(FileStack, EmptySlotsFallThroughToTheLayerBelow)
{
    // A top layer that handles only GetFileType: everything else reaches POSIX below it.
    static bool sawType = false;
    StackOps typeOnly{};
    typeOnly.handlers[Op::GetFileType / 8] = [](StackedFileRef* self, StackRequest* request) {
        sawType = true;
        return StackCall(NextLayer(self), request);
    };
    StackedFileRef stack;
    StackPush(&stack, &FileStack_Default);
    StackPush(&stack, &FileStack_Posix);
    StackPush(&stack, &typeOnly);

    EXPECT_EQ(GetFileTypeOnStack(&stack, "/"), kTypeDirectory);
    EXPECT_TRUE(sawType);
    StackRequest absolute{};
    absolute.op = Op::IsAbsolutePath;
    absolute.path = "/x";
    EXPECT_TRUE(StackCall(&stack, &absolute));
}

TEST_F(FileStack, CountingLayerSeesOneRequestPerFront)
{
    TempFolder dir;
    std::string file = dir.Path("f");
    std::string folder = dir.Path("sub");
    FileTest::WriteFile(file, "0123456789");
    CountingLayer layer;
    Counts& counts = layer.counts();

    StreamRecord* stream = nullptr;
    char text[1024];
    char data[4];
    int64_t position = 0;
    struct Case
    {
        const char* name;
        int64_t op;
        std::function<void()> call;
        int32_t requests = 1; // MakeAbsolutePath asks IsAbsolutePath itself
    };
    const Case cases[] = {
        {"SupportsSparseFiles", Op::SupportsSparseFiles,
         [&] { SupportsSparseFiles(file.c_str()); }},
        {"GetWorkingDirectory", Op::GetWorkingDirectory,
         [&] { GetWorkingDirectory(text, sizeof(text)); }},
        {"SetWorkingDirectory", Op::SetWorkingDirectory, [&] { SetWorkingDirectory(text); }},
        {"ProcessDirFast", Op::ProcessDirFast,
         [&] {
             ProcessDirFast(
                 dir.Root().c_str(), nullptr, [](DirEntry*) { return true; }, true);
         }},
        {"GetFileType", Op::GetFileType, [&] { GetFileType(file.c_str()); }},
        {"GetPathInfo", Op::GetFileInfo, [&] { GetPathInfo(file.c_str(), nullptr); }},
        {"GetFreeSpace", Op::GetFreeSpace, [&] { GetFreeSpace(file.c_str()); }},
        {"GetRootLength", Op::GetRootLength, [&] { GetRootLength(file.c_str()); }},
        {"IsAbsolutePath", Op::IsAbsolutePath, [&] { IsAbsolutePath(file.c_str()); }},
        {"MakeAbsolutePath", Op::MakeAbsolutePath,
         [&] { MakeAbsolutePath(file.c_str(), text, sizeof(text), false); }, 2},
        {"CreateDirectory", Op::CreateDirectory, [&] { CreateDirectory(folder.c_str(), false); }},
        {"RemoveDirectory", Op::RemoveDirectory, [&] { RemoveDirectory(folder.c_str()); }},
        {"SetAttributes", Op::SetAttributes, [&] { SetAttributes(file.c_str(), 0x20); }},
        {"Open", Op::Open, [&] { Open(file.c_str(), 0x1003, &stream); }},
        {"Read", Op::Read,
         [&] {
             int32_t n = 4;
             Read(stream, data, &n);
         }},
        {"ReadAt", Op::ReadAt,
         [&] {
             int32_t n = 4;
             ReadAt(stream, data, 2, &n, 0);
         }},
        {"Write", Op::Write,
         [&] {
             int32_t n = 4;
             Write(stream, data, &n);
         }},
        {"WriteAt", Op::WriteAt,
         [&] {
             int32_t n = 4;
             WriteAt(stream, data, 2, &n, 0);
         }},
        {"Flush", Op::Flush, [&] { Flush(stream); }},
        {"GetFileInfo", Op::GetFileInfo, [&] { GetStreamInfo(stream); }},
        {"GetPos", Op::GetPos, [&] { GetPos(stream, &position); }},
        {"SetPos", Op::SetPos, [&] { SetPos(stream, 0, 0); }},
        {"SetModificationTime", Op::SetAttributes, [&] { SetModificationTime(stream, 0); }},
        {"SetSparse", Op::SetSparse, [&] { SetSparse(stream, true); }},
        {"ZeroRange", Op::ZeroRange, [&] { ZeroRange(stream, 0, 1); }},
        {"Close", Op::Close, [&] { Close(stream); }},
        {"Delete", Op::Delete, [&] { Delete(file.c_str()); }},
    };
    for (const Case& c : cases) {
        counts.Clear();
        c.call();
        EXPECT_EQ(counts.Total(), c.requests) << c.name;
        EXPECT_EQ(counts.Of(c.op), 1) << c.name;
    }
    EXPECT_FALSE(FileTest::PathExists(file));

    // A null path is answered without a request.
    counts.Clear();
    EXPECT_EQ(GetFileType(nullptr), kTypeNone);
    EXPECT_EQ(counts.Total(), 0);
}

TEST_F(FileStack, CopyOf25MiBRunsThreePasses)
{
    TempFolder dir;
    std::string source = dir.Path("source");
    std::string target = dir.Path("target");
    std::string data(25 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    FileTest::WriteFile(source, data);

    CountingLayer layer;
    ASSERT_TRUE(Copy(source.c_str(), target.c_str(), false));
    const std::vector<int32_t> passes{10485760, 10485760, 5242880};
    EXPECT_EQ(layer.counts().readAtCounts, passes);
    EXPECT_EQ(layer.counts().writeAtCounts, passes);
    EXPECT_EQ(layer.counts().Of(Op::Copy), 1);
    EXPECT_EQ(layer.counts().Of(Op::Open), 2);
    EXPECT_EQ(layer.counts().Of(Op::Close), 2);
    EXPECT_TRUE(FileTest::ReadFile(target) == data);
}

// ---- Throttle ---------------------------------------------------------------------------------

// A layer below the throttle that "reads" every byte asked for and lets the fake clock advance by
// g_ReadTime per read.
Kestrave::Time::Timestamp g_FakeNow = 0;
int64_t g_ReadTime = 0;
std::vector<uint32_t> g_Sleeps;
std::mutex g_SleepMutex;

Kestrave::Time::Timestamp FakeNow()
{
    return g_FakeNow;
}

void FakeSleep(uint32_t milliseconds)
{
    std::lock_guard<std::mutex> lock(g_SleepMutex);
    g_Sleeps.push_back(milliseconds);
}

bool FastRead(StackedFileRef*, StackRequest* request)
{
    g_FakeNow += g_ReadTime;
    return request->count != 13; // a count of 13 fails, to see the answer passed back
}

const StackOps& FastTable()
{
    static const StackOps table = [] {
        StackOps ops{};
        ops.handlers[Op::Read / 8] = &FastRead;
        ops.handlers[Op::ReadAt / 8] = &FastRead;
        return ops;
    }();
    return table;
}

int64_t CostOf(int32_t count)
{
    return static_cast<int64_t>(static_cast<float>(count) / 56888.0f * 1000000000.0f);
}

// Throttle over the fast fake layer over Default, on the fake clock and sleep.
class ThrottleRig
{
public:
    ThrottleRig()
    {
        System_File::ThrottleState& state = System_File::Throttle();
        m_Now = state.now.load();
        m_Sleep = state.sleep.load();
        state.now = &FakeNow;
        state.sleep = &FakeSleep;
        state.debt = 0;
        state.delay = 0;
        g_FakeNow = 0;
        g_ReadTime = 0;
        g_Sleeps.clear();
        StackPush(&m_Stack, &FileStack_Default);
        StackPush(&m_Stack, &FastTable());
        StackPush(&m_Stack, &FileStack_Throttle);
    }
    ~ThrottleRig()
    {
        System_File::ThrottleState& state = System_File::Throttle();
        state.now = m_Now;
        state.sleep = m_Sleep;
        state.debt = 0;
        state.delay = 0;
    }
    bool ReadThrough(int64_t op, int32_t count)
    {
        StackRequest request{};
        request.op = op;
        request.count = count;
        return StackCall(&m_Stack, &request);
    }

private:
    StackedFileRef m_Stack;
    Kestrave::Time::Timestamp (*m_Now)() = nullptr;
    void (*m_Sleep)(uint32_t) = nullptr;
};

TEST_F(FileStack, ThrottleOneRateSecondOfDataSleepsASecond)
{
    ThrottleRig rig;
    EXPECT_TRUE(rig.ReadThrough(Op::ReadAt, 56888));
    EXPECT_EQ(g_Sleeps, std::vector<uint32_t>{1000});
    EXPECT_EQ(System_File::Throttle().debt.load(), 0);
    EXPECT_FALSE(rig.ReadThrough(Op::Read, 13)); // the answer of the layer below comes back
}

TEST_F(FileStack, ThrottleSmallReadsSleepOnceTheDebtPassesTenMs)
{
    ThrottleRig rig;
    // Each 100-byte read costs about 1.76 ms: the sixth one passes 10 ms.
    int64_t cost = CostOf(100);
    int64_t debt = 0;
    std::vector<uint32_t> expected;
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(rig.ReadThrough(i % 2 ? Op::Read : Op::ReadAt, 100));
        debt += cost;
        if (debt >= 10000001) {
            expected.push_back(static_cast<uint32_t>(debt / 1000000));
            debt %= 1000000;
        }
        EXPECT_EQ(g_Sleeps, expected) << "read " << i;
        EXPECT_EQ(System_File::Throttle().debt.load(), debt) << "read " << i;
    }
    EXPECT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected[0], 10u);
}

TEST_F(FileStack, ThrottleSlowReadsBuildAtMostOneSecondOfCredit)
{
    ThrottleRig rig;
    g_ReadTime = 3000000000; // three seconds for a few bytes
    ASSERT_TRUE(rig.ReadThrough(Op::ReadAt, 100));
    EXPECT_EQ(System_File::Throttle().debt.load(), -1000000000);
    // The credit pays for one rate-second of data read at once.
    g_ReadTime = 0;
    ASSERT_TRUE(rig.ReadThrough(Op::ReadAt, 56888));
    EXPECT_TRUE(g_Sleeps.empty());
    EXPECT_EQ(System_File::Throttle().debt.load(), 0);
}

TEST_F(FileStack, ThrottleDelaySleepsAfterEveryRead)
{
    ThrottleRig rig;
    System_File::Throttle().delay = 5;
    ASSERT_TRUE(rig.ReadThrough(Op::ReadAt, 1));
    ASSERT_TRUE(rig.ReadThrough(Op::Read, 1));
    EXPECT_EQ(g_Sleeps, (std::vector<uint32_t>{5, 5}));
}

TEST_F(FileStack, ThrottleConcurrentReadsShareOneDebt)
{
    ThrottleRig rig;
    // Whatever the interleaving, every nanosecond of cost is either slept off or still owed.
    constexpr int kThreads = 8;
    constexpr int kReads = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kReads; ++i)
                System_File::ThrottleAccount(100, 0);
        });
    for (auto& thread : threads)
        thread.join();
    int64_t slept = 0;
    for (uint32_t ms : g_Sleeps)
        slept += ms;
    EXPECT_EQ(slept * 1000000 + System_File::Throttle().debt.load(),
              CostOf(100) * kThreads * kReads);
}

TEST_F(FileStack, ThrottleLeavesSlots0_26_27AndShutdownStops)
{
    CountingLayer counting; // POSIX over Default with the counting layer on top
    PushFileLayer(&FileStack_Throttle);
    Counts& counts = CountsOf();

    for (int64_t op : {Op::SupportsSparseFiles, Op::SetSparse, Op::ZeroRange, Op::GetRootLength}) {
        counts.Clear();
        StackRequest request{};
        request.op = op;
        request.path = "/";
        StackedFileRef current;
        GetFileStack(&current);
        StackCall(&current, &request);
        EXPECT_EQ(counts.Of(op), 1) << "op " << op;
    }

    // Shutdown stops at the throttle: the layers below never see it.
    counts.Clear();
    StackRequest shutdown{};
    shutdown.op = Op::Shutdown;
    StackedFileRef current;
    GetFileStack(&current);
    EXPECT_TRUE(StackCall(&current, &shutdown));
    EXPECT_EQ(counts.Total(), 0);
    EXPECT_TRUE(PopFileLayer(&FileStack_Throttle));
}

// Runs in a fresh process (see below): with the throttle on top the open-stream report does not
// run; without it, it does, and the module's stack is gone afterwards.
int ShutdownChild()
{
    int result = 1;
    {
        TempFolder dir;
        std::string file = dir.Path("still-open");
        StreamRecord* stream = nullptr;
        if (!Open(file.c_str(), 0x3, &stream))
            return 2;
        PushFileLayer(&FileStack_Throttle);
        StackRequest request{};
        request.op = Op::Shutdown;
        StackedFileRef current;
        GetFileStack(&current);
        bool stopped = StackCall(&current, &request);
        current.Release();
        bool stillTracked = !Kestrave::Debug::TrackStream(stream);
        PopFileLayer(&FileStack_Throttle);
        std::fputs("--- shutdown\n", stderr);
        Shutdown();
        bool rootGone = CurrentKinds() == std::vector<const StackOps*>{&FileStack_Lazy};
        result = stopped && stillTracked && rootGone ? 0 : 1;
        Close(stream);
    }
    return result;
}

TEST_F(FileStack, ShutdownReportsOpenStreamsUnlessTheThrottleStopsIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ShutdownChild()), ::testing::ExitedWithCode(0),
                "--- shutdown\nLeaked N8Kestrave4File12StreamRecordE [0-9A-F]{8} "
                "\\{\"[^\"]*/still-open\"\\}");
}

TEST_F(FileStack, RequestsRunWhileTheCurrentStackChanges)
{
    // Readers keep counts on the layers they pass, and the root's old top is released only once
    // no reader is between loading it and counting it: the sanitizer sees no freed layer used.
    GetFileType("/");
    StackedFileRef other;
    StackClone(StackRoot(), &other);
    std::atomic<bool> done{false};
    std::atomic<int32_t> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done.load())
                if (GetFileType("/") != kTypeDirectory)
                    wrong++;
        });
    }
    for (int round = 0; round < 2000; ++round) {
        PushFileLayer(&FileStack_Throttle);
        EXPECT_TRUE(PopFileLayer(&FileStack_Throttle));
        SetFileStack(&other); // swaps the current stack with the clone
    }
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FileStack, PopRefusesADeeperKind)
{
    StackedFileRef stack;
    StackPush(&stack, &FileStack_Default);
    StackPush(&stack, &FileStack_Posix);
    StackPush(&stack, &FileTest::CountingTable());
    EXPECT_FALSE(StackPop(&stack, &FileStack_Posix));
    EXPECT_EQ(Kinds(stack.Get()),
              (std::vector<const StackOps*>{&FileTest::CountingTable(), &FileStack_Posix,
                                            &FileStack_Default}));
    EXPECT_TRUE(StackPop(&stack, &FileTest::CountingTable()));
    EXPECT_EQ(Kinds(stack.Get()),
              (std::vector<const StackOps*>{&FileStack_Posix, &FileStack_Default}));
}

TEST_F(FileStack, FindAndLocalStack)
{
    StackedFileRef stack;
    StackPush(&stack, &FileStack_Default);
    StackPush(&stack, &FileStack_Posix);
    StackPush(&stack, &FileStack_Throttle);
    StackedFileRef found;
    StackFind(&found, &stack, &FileStack_Posix);
    ASSERT_NE(found.Get(), nullptr);
    EXPECT_EQ(found.Get(), stack.Get()->next.Get());
    StackFind(&found, &stack, &FileStack_Lazy);
    EXPECT_EQ(found.Get(), nullptr);

    // Without a streaming layer the local stack is the whole stack.
    GetFileType("/");
    StackedFileRef local;
    StackedFileRef current;
    GetLocalFileStack(&local);
    GetFileStack(&current);
    EXPECT_EQ(local.Get(), current.Get());
}

TEST_F(FileStack, SetFileStackWithNullInstallsAPlaceholder)
{
    GetFileType("/");
    StackedFileRef before;
    GetFileStack(&before);

    StackedFileRef mine;
    SetFileStack(&mine);
    EXPECT_EQ(mine.Get(), before.Get()); // the previous stack comes back to the caller
    EXPECT_EQ(CurrentKinds(), std::vector<const StackOps*>{&FileStack_Lazy});
    EXPECT_EQ(GetFileType("/"), kTypeDirectory); // the placeholder builds a new real stack
    EXPECT_EQ(CurrentKinds(), (std::vector<const StackOps*>{&FileStack_Posix, &FileStack_Default}));

    SetFileStack(&mine); // and the original goes back
    StackedFileRef after;
    GetFileStack(&after);
    EXPECT_EQ(after.Get(), before.Get());
    EXPECT_NE(mine.Get(), before.Get());

    // Installing the current stack changes nothing.
    StackedFileRef same;
    GetFileStack(&same);
    SetFileStack(&same);
    EXPECT_EQ(same.Get(), before.Get());
    EXPECT_EQ(CurrentKinds(), kPosixOverDefault);
}

// Two tables whose only difference is the handler of slot 6.
int32_t g_WhichHandler = 0;
bool HandlerA(StackedFileRef*, StackRequest*)
{
    g_WhichHandler = 1;
    return true;
}
bool HandlerB(StackedFileRef*, StackRequest*)
{
    g_WhichHandler = 2;
    return true;
}
const StackOps kTableA = [] {
    StackOps ops{};
    ops.handlers[6] = &HandlerA;
    return ops;
}();
const StackOps kTableB = [] {
    StackOps ops{};
    ops.handlers[6] = &HandlerB;
    ops.handlers[7] = &HandlerB;
    return ops;
}();

TEST_F(FileStack, ReplaceLayerTableRewritesHandlersAndKinds)
{
    StackedFileRef stack;
    StackPush(&stack, &FileStack_Default);
    StackPush(&stack, &kTableA);
    ReplaceLayerTable(&stack, &kTableA, &kTableB);
    EXPECT_EQ(stack.Get()->kind, &kTableB);
    StackRequest request{};
    request.op = Op::GetFileType;
    EXPECT_TRUE(StackCall(&stack, &request));
    EXPECT_EQ(g_WhichHandler, 2);
    // Empty slots equal to the old table's empty slots took the new table's handlers.
    EXPECT_EQ(stack.Get()->ops.handlers[7], &HandlerB);
    // The default layer's handlers matched none of the old table's and stayed.
    EXPECT_EQ(stack.Get()->next.Get()->ops.handlers[6], FileStack_Default.handlers[6]);
    EXPECT_EQ(kTableA.handlers[6], &HandlerA); // the source table is untouched

    // A clone is made from the source tables: the replacement is not copied.
    StackedFileRef clone;
    StackClone(&stack, &clone);
    ASSERT_NE(clone.Get(), stack.Get());
    EXPECT_EQ(Kinds(clone.Get()), Kinds(stack.Get()));
    EXPECT_EQ(clone.Get()->ops.handlers[7], &HandlerB); // made from kTableB, its new kind
    EXPECT_NE(clone.Get()->next.Get(), stack.Get()->next.Get());
}

TEST_F(FileStack, HoistSlotsMovesHandlersUpForSlotsTheTopLeavesEmpty)
{
    StackedFileRef stack;
    StackPush(&stack, &FileStack_Default);
    StackPush(&stack, &FileStack_Posix);
    StackPush(&stack, &kTableA); // fills slot 6 only
    StackHoistSlots(&stack);
    StackedFile* top = stack.Get();
    StackedFile* posix = top->next.Get();
    StackedFile* bottom = posix->next.Get();
    EXPECT_EQ(top->ops.handlers[6], &HandlerA);
    EXPECT_EQ(posix->ops.handlers[6], FileStack_Posix.handlers[6]);
    EXPECT_EQ(top->ops.handlers[19], FileStack_Posix.handlers[19]);
    EXPECT_EQ(posix->ops.handlers[19], FileStack_Default.handlers[19]);
    EXPECT_EQ(bottom->ops.handlers[19], nullptr);

    StackedFileRef single;
    StackPush(&single, &FileStack_Default);
    StackPush(&single, &kTableA);
    StackHoistSlot(&single, 20);
    EXPECT_EQ(single.Get()->ops.handlers[20], FileStack_Default.handlers[20]);
    EXPECT_EQ(single.Get()->ops.handlers[21], nullptr);
    EXPECT_EQ(single.Get()->next.Get()->ops.handlers[20], nullptr);
}

TEST_F(FileStack, ReleasingAnUncountedLayerIsAnAssertion)
{
    TestSupport::AssertRecorder recorder;
    StackedFile* layer = StackedFile::Create(&FileStack_Default);
    StackedFile::Release(layer);
    EXPECT_TRUE(recorder.Saw("active>0"));
    layer->active = 1;
    StackedFile::Release(layer); // frees it
}

TEST_F(FileStack, ReferencesCountAndFreeLayers)
{
    StackedFile* layer = StackedFile::Create(&FileStack_Default);
    {
        StackedFileRef a(layer);
        EXPECT_EQ(layer->active.load(), 1);
        StackedFileRef b;
        b.Assign(layer);
        b.Assign(layer); // the same layer: no second count
        EXPECT_EQ(layer->active.load(), 2);
        b.Release();
        EXPECT_EQ(layer->active.load(), 1);
    } // the last count frees it (the sanitizer would report a leak otherwise)
}

} // namespace
