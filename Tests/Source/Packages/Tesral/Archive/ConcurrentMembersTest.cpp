// Members of one archive written at the same time: by one thread in alternating calls, and by
// two threads that take turns or create members while another member is half written. Every
// member gets stored bytes of its own (it reads back after the commit, at an offset no other
// member shares, and the archive passes its check), and no writer waits for another forever: a
// watchdog ends the test process when a scenario does not finish. scripts/tsan.sh runs these
// under ThreadSanitizer, where a lock-order inversion is a report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Support/ArchiveTestBase.h"
#include "Support/ArchiveWrites.h"

using namespace TesralTest;
using Kestrave::Tesral::TSR_COMPRESSED_SCOMP;

namespace {

// Ends the process when it is not dismissed (destroyed) within the limit: a deadlocked scenario
// fails instead of stalling the run.
class Watchdog
{
public:
    Watchdog(const char* what, std::chrono::seconds limit)
        : m_thread([this, what, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, limit, [this] { return m_dismissed; })) {
                  fprintf(stderr, "watchdog: \"%s\" did not finish within %lld s (deadlock)\n",
                          what, (long long)limit.count());
                  fflush(stderr);
                  _exit(3);
              }
          })
    {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_dismissed = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_dismissed = false;
    std::thread m_thread;
};

constexpr auto kLimit = std::chrono::seconds(60);

struct Planned
{
    std::string name;
    std::vector<uint8_t> bytes;
    uint32_t flags;
};

class ConcurrentMembers : public ArchiveTest
{
protected:
    // A new archive with one member, committed and opened again for changes.
    HSArchive OpenForChange(const std::string& name)
    {
        m_path = m_folder.Path(name);
        HSArchive handle = INVALID_ARCHIVE_HANDLE;
        EXPECT_TRUE(SFileCreateArchive(m_path.c_str(), 0, 0, &handle, nullptr));
        EXPECT_TRUE(
            AddMember(handle, "old.bin", CompressibleBytes(30000, 9), TSR_COMPRESSED_SCOMP));
        EXPECT_TRUE(SFileCloseArchive(handle));
        return Open(m_path, System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION);
    }

    // After the commit: every member reads back, no two share an offset, the archive checks.
    void ExpectCommitted(HSArchive handle, const std::vector<Planned>& members)
    {
        ASSERT_TRUE(SFileCloseArchive(handle));
        Forget(handle);
        const HSArchive reopened = Open(m_path);
        ASSERT_NE(reopened, INVALID_ARCHIVE_HANDLE);
        std::set<int64_t> offsets{OffsetOf(reopened, "old.bin")};
        EXPECT_EQ(ReadMember(reopened, "old.bin"), CompressibleBytes(30000, 9));
        for (const Planned& member : members) {
            SCOPED_TRACE(member.name);
            EXPECT_EQ(ReadMember(reopened, member.name), member.bytes);
            EXPECT_TRUE(offsets.insert(OffsetOf(reopened, member.name.c_str())).second);
        }
        EXPECT_TRUE(SFileCheckArchive(reopened));
    }

    // Runs the writer on two threads (as writer 0 and writer 1); both must have answered ok.
    static void RunWriters(const std::function<void(int)>& writer, const bool ok[2])
    {
        std::thread first(writer, 0), second(writer, 1);
        first.join();
        second.join();
        EXPECT_TRUE(ok[0]);
        EXPECT_TRUE(ok[1]);
    }

    std::string m_path;
};

// Two members open at once on one thread, written in alternating 5,000-byte calls: compressed
// ones (whose stored size is known only at their end) and a compressed one beside a stored one.
TEST_F(ConcurrentMembers, OneThreadAlternatingWritesGiveEachMemberItsOwnBytes)
{
    const uint32_t pairs[][2] = {{TSR_COMPRESSED_SCOMP, TSR_COMPRESSED_SCOMP},
                                 {TSR_COMPRESSED_SCOMP, 0},
                                 {0, TSR_COMPRESSED_SCOMP}};
    for (const auto& flags : pairs) {
        SCOPED_TRACE(testing::Message() << flags[0] << " " << flags[1]);
        const HSArchive handle =
            OpenForChange("alternate" + std::to_string(flags[0] | flags[1] << 1) + ".tsr");
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        const std::vector<Planned> members = {{"first.bin", CompressibleBytes(20000, 1), flags[0]},
                                              {"second.bin", NoiseBytes(20000, 2), flags[1]}};
        HSFile files[2] = {};
        for (int m = 0; m < 2; ++m)
            ASSERT_TRUE(SFileCreateFile(handle, members[m].name.c_str(), 20000, members[m].flags,
                                        &files[m]));
        for (uint32_t at = 0; at < 20000; at += 5000)
            for (int m = 0; m < 2; ++m)
                ASSERT_TRUE(SFileWriteFile(files[m], members[m].bytes.data() + at, 5000));
        EXPECT_NE(SFileGetFileOffset(files[0]), SFileGetFileOffset(files[1]));
        for (HSFile file : files)
            SFileCloseFile(file);
        ExpectCommitted(handle, members);
    }
}

// Thread A writes the first sector of a compressed member and then creates another member while
// thread B is creating one; and two threads each write a compressed member, taking turns call by
// call. Both finish, and every member reads back.
TEST_F(ConcurrentMembers, TwoThreadsWritingAndCreatingMembersNeverWaitForEachOther)
{
    const Watchdog watchdog("two writers", kLimit);
    {
        const HSArchive handle = OpenForChange("create.tsr");
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        const std::vector<Planned> members = {
            {"a.bin", CompressibleBytes(60000, 3), TSR_COMPRESSED_SCOMP},
            {"a2.bin", CompressibleBytes(7000, 4), TSR_COMPRESSED_SCOMP},
            {"b.bin", NoiseBytes(9000, 5), 0}};
        std::mutex mutex;
        std::condition_variable changed;
        int stage = 0;
        auto waitFor = [&](int wanted) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return stage >= wanted; });
        };
        auto advance = [&](int to) {
            std::lock_guard<std::mutex> lock(mutex);
            stage = to;
            changed.notify_all();
        };
        bool okA = true, okB = true;
        std::thread a([&] {
            HSFile file = nullptr;
            okA = SFileCreateFile(handle, "a.bin", 60000, TSR_COMPRESSED_SCOMP, &file) &&
                  SFileWriteFile(file, members[0].bytes.data(), 20000);
            advance(1);
            waitFor(2);
            // B is creating its member now (or has done so).
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            okA = okA && AddMember(handle, "a2.bin", members[1].bytes, TSR_COMPRESSED_SCOMP) &&
                  SFileWriteFile(file, members[0].bytes.data() + 20000, 40000);
            SFileCloseFile(file);
        });
        std::thread b([&] {
            waitFor(1);
            advance(2);
            okB = AddMember(handle, "b.bin", members[2].bytes, 0);
        });
        a.join();
        b.join();
        EXPECT_TRUE(okA);
        EXPECT_TRUE(okB);
        ExpectCommitted(handle, members);
    }
    {
        const HSArchive handle = OpenForChange("turns.tsr");
        ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
        const std::vector<Planned> members = {
            {"t0.bin", CompressibleBytes(40000, 6), TSR_COMPRESSED_SCOMP},
            {"t1.bin", CompressibleBytes(40000, 7), TSR_COMPRESSED_SCOMP}};
        std::mutex mutex;
        std::condition_variable changed;
        int turn = 0;
        bool ok[2] = {true, true};
        // Each thread makes one call per turn: the create, then 5,000-byte writes.
        auto writer = [&](int self) {
            HSFile file = nullptr;
            for (int call = 0; call <= 8; ++call) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return turn % 2 == self; });
                }
                if (call == 0)
                    ok[self] = SFileCreateFile(handle, members[self].name.c_str(), 40000,
                                               TSR_COMPRESSED_SCOMP, &file);
                else if (ok[self])
                    ok[self] =
                        SFileWriteFile(file, members[self].bytes.data() + (call - 1) * 5000, 5000);
                std::lock_guard<std::mutex> lock(mutex);
                ++turn;
                changed.notify_all();
            }
            if (file != nullptr)
                SFileCloseFile(file);
        };
        RunWriters(writer, ok);
        ExpectCommitted(handle, members);
    }
}

// Two threads write members at the same time, one stored ones and the other compressed ones, in
// 5,000-byte calls: the archive's storage is written from both at once.
TEST_F(ConcurrentMembers, TwoThreadsWriteStoredAndCompressedMembersAtOnce)
{
    const Watchdog watchdog("stored and compressed writers", kLimit);
    const HSArchive handle = OpenForChange("both.tsr");
    ASSERT_NE(handle, INVALID_ARCHIVE_HANDLE);
    constexpr int kEach = 12;
    std::vector<Planned> members;
    for (int i = 0; i < 2 * kEach; ++i)
        members.push_back(
            {"w" + std::to_string(i % 2) + "\\" + std::to_string(i / 2),
             i % 2 ? CompressibleBytes(20000, uint32_t(i)) : NoiseBytes(20000, uint32_t(i)),
             i % 2 ? TSR_COMPRESSED_SCOMP : 0u});
    bool ok[2] = {true, true};
    auto writer = [&](int self) {
        for (int i = self; i < 2 * kEach && ok[self]; i += 2) {
            const Planned& member = members[size_t(i)];
            HSFile file = nullptr;
            ok[self] = SFileCreateFile(handle, member.name.c_str(), 20000, member.flags, &file);
            for (uint32_t at = 0; ok[self] && at < 20000; at += 5000)
                ok[self] = SFileWriteFile(file, member.bytes.data() + at, 5000);
            if (file != nullptr)
                SFileCloseFile(file);
        }
    };
    RunWriters(writer, ok);
    ExpectCommitted(handle, members);
}

} // namespace
