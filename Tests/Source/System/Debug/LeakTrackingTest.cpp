// Leak registries of streams and thread records: set semantics, the report lines and starting
// afresh after shutdown.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "System/Debug/LeakTracking.h"

namespace {

namespace Debug = Kestrave::Debug;
using Kestrave::File::StreamRecord;
using Kestrave::Thread::ThreadRecord;

// Stand-ins for records: only their addresses are used.
alignas(16) char g_Records[64][16];

// The index must be from 0 to 63. Equal indexes give equal addresses whatever the record type, and
// the result must not be dereferenced, as no record lives there.
template <typename Record> Record* FakeRecord(int index)
{
    return reinterpret_cast<Record*>(g_Records[index]);
}

// Mirrors how the report prints an address: the low 32 bits as eight upper-case hex digits with
// leading zeros. For example 0x7F0012ABCD becomes 0012ABCD.
std::string Address(const void* record)
{
    char text[16];
    snprintf(text, sizeof(text), "%08X",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(record)));
    return text;
}

// Leaves the registries shut down and the describers unset around a test.
class CleanRegistries
{
public:
    CleanRegistries() { Reset(); }
    ~CleanRegistries() { Reset(); }

private:
    static void Reset()
    {
        // Shutting down reports what is still registered, and the capture keeps those lines out of
        // the test output. Only one stderr capture can be active at a time, so a test must have
        // ended its own before the guard is destroyed.
        testing::internal::CaptureStderr();
        Debug::ShutdownStreamTracking();
        Debug::ShutdownThreadTracking();
        testing::internal::GetCapturedStderr();
        // Unset because some tests expect the empty "{}" that a report gives without a describer.
        Debug::SetStreamDescriber(nullptr);
        Debug::SetThreadDescriber(nullptr);
    }
};

// A global, because a describer is handed only the record, the buffer and its size and has no
// argument for test data.
std::string g_Path;
void DescribeStream(const StreamRecord*, char* buffer, uint32_t size)
{
    // snprintf cuts at size and still terminates, which the 3000-character path below depends on.
    snprintf(buffer, size, "\"%s\"", g_Path.c_str());
}

void DescribeThread(const ThreadRecord*, char* buffer, uint32_t size)
{
    snprintf(buffer, size, "name=\"%s\"", "worker");
}

// The results tell whether the set changed: a second add, a second removal and a null record all
// give false.
TEST(ErrorStack, LeakRegistriesAreSetsOfRecords)
{
    CleanRegistries clean;
    StreamRecord* a = FakeRecord<StreamRecord>(0);
    StreamRecord* b = FakeRecord<StreamRecord>(1);
    EXPECT_FALSE(Debug::UntrackStream(a)); // nothing registered yet
    EXPECT_TRUE(Debug::TrackStream(a));
    EXPECT_FALSE(Debug::TrackStream(a));
    EXPECT_TRUE(Debug::TrackStream(b));
    EXPECT_TRUE(Debug::UntrackStream(a));
    EXPECT_FALSE(Debug::UntrackStream(a));
    EXPECT_FALSE(Debug::TrackStream(nullptr));
    EXPECT_FALSE(Debug::UntrackStream(nullptr));

    // The thread registry is a set of its own.
    EXPECT_FALSE(Debug::UntrackThread(FakeRecord<ThreadRecord>(1)));
    // Slot 1 is also the address of b, which is registered as a stream at this point. The false
    // before and the true here show that the two registries do not see each other's entries.
    EXPECT_TRUE(Debug::TrackThread(FakeRecord<ThreadRecord>(1)));
    EXPECT_TRUE(Debug::UntrackThread(FakeRecord<ThreadRecord>(1)));

    // Removes the last stream, so that the reports below find both sets empty.
    EXPECT_TRUE(Debug::UntrackStream(b));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Debug::ReportLeakedStreams());
    EXPECT_TRUE(Debug::ReportLeakedThreads());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ErrorStack, LeakReportWritesOneLinePerRecord)
{
    CleanRegistries clean;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Debug::ReportLeakedStreams()); // never used: empty
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    StreamRecord* stream = FakeRecord<StreamRecord>(2);
    ThreadRecord* thread = FakeRecord<ThreadRecord>(3);
    Debug::TrackStream(stream);
    Debug::TrackThread(thread);

    // Without a describer the description is empty.
    testing::internal::CaptureStderr();
    // False means that something was still registered; an empty registry gives true and writes
    // nothing.
    EXPECT_FALSE(Debug::ReportLeakedStreams());
    // The type is printed under its Itanium C++ ABI name, in which each part follows its length: 8
    // Kestrave, 4 File, 12 StreamRecord. Renaming or moving the record type changes this text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Leaked N8Kestrave4File12StreamRecordE " + Address(stream) + " {}\n");

    g_Path = "/var/log/open.log";
    Debug::SetStreamDescriber(&DescribeStream);
    Debug::SetThreadDescriber(&DescribeThread);
    testing::internal::CaptureStderr();
    // Both reports go into one capture, so the expected text holds their lines in the order of
    // these calls.
    EXPECT_FALSE(Debug::ReportLeakedStreams());
    EXPECT_FALSE(Debug::ReportLeakedThreads());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Leaked N8Kestrave4File12StreamRecordE " + Address(stream) +
                  " {\"/var/log/open.log\"}\n"
                  "Leaked N8Kestrave6Thread12ThreadRecordE " +
                  Address(thread) + " {name=\"worker\"}\n");

    // A description longer than the line: the line is cut to 1023 characters.
    g_Path.assign(3000, 'p');
    testing::internal::CaptureStderr();
    Debug::ReportLeakedStreams();
    std::string line = testing::internal::GetCapturedStderr();
    // The cut also takes the closing quote, the brace and the newline.
    EXPECT_EQ(line.size(), 1023u);
    EXPECT_EQ(line.rfind("Leaked N8Kestrave4File12StreamRecordE " + Address(stream) + " {\"ppp", 0),
              0u);

    // Reporting leaves the records registered.
    EXPECT_TRUE(Debug::UntrackStream(stream));
    EXPECT_TRUE(Debug::UntrackThread(thread));
}

TEST(ErrorStack, LeakRegistryShutdownReportsAndStartsAfresh)
{
    CleanRegistries clean;
    ThreadRecord* thread = FakeRecord<ThreadRecord>(4);
    Debug::TrackThread(thread);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Debug::ShutdownThreadTracking());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Leaked N8Kestrave6Thread12ThreadRecordE " + Address(thread) + " {}\n");

    // This capture stays open to the end of the test. The single line expected there comes from
    // the report made while the thread was registered again, so neither of the two later shutdowns
    // may write anything.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Debug::ReportLeakedThreads());
    EXPECT_FALSE(Debug::UntrackThread(thread)); // the old set is gone
    EXPECT_TRUE(Debug::ShutdownThreadTracking());
    EXPECT_TRUE(Debug::TrackThread(thread)); // a new set
    EXPECT_FALSE(Debug::ReportLeakedThreads());
    EXPECT_TRUE(Debug::UntrackThread(thread));
    EXPECT_TRUE(Debug::ShutdownThreadTracking());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Leaked N8Kestrave6Thread12ThreadRecordE " + Address(thread) + " {}\n");
}

// The guard has shut the registry down, so the first TrackStream calls of the four threads compete
// to set it up. A record lost in that race would make a later UntrackStream return false.
TEST(ErrorStack, LeakRegistryTakesConcurrentFirstUse)
{
    CleanRegistries clean;
    constexpr int kThreads = 4;
    // Four threads with 16 records use exactly the 64 slots of g_Records, so raising either number
    // needs a larger array. Thread 2, for instance, owns slots 32 to 47. No slot is shared, which
    // is why each call must return true.
    constexpr int kPerThread = 16;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, as the loop goes on changing it while the threads run.
        threads.emplace_back([t] {
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < kPerThread; ++i)
                    EXPECT_TRUE(Debug::TrackStream(FakeRecord<StreamRecord>(t * kPerThread + i)));
                for (int i = 0; i < kPerThread; ++i)
                    EXPECT_TRUE(Debug::UntrackStream(FakeRecord<StreamRecord>(t * kPerThread + i)));
            }
        });
    }
    // All threads have to be finished before the shutdown below, which expects an empty set.
    for (std::thread& thread : threads)
        thread.join();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Debug::ShutdownStreamTracking());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
