// Archive handles: the handle layout of a fresh process, running out of slots, stale handles of
// reused slots, the second close, views, the archive lock and its Reset, reference-count
// violations, and many threads claiming and releasing at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Support/ArchiveFixtures.h"
#include "Support/AssertRecorder.h"
#include "Support/NewestError.h"
#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"
#include "System/String/String.h"

namespace {

using namespace System_Tesral;
using System_SFile::Archive;
using TesralTest::AllSlotsFree;
using TesralTest::OpenTestArchive;
using TestSupport::NewestErrorText;

// Every test starts and ends with all slots free, so a handle or reference that a test leaks fails
// that test in TearDown. A leak that lasts also stops the following tests in SetUp, before their
// bodies run.
class ArchiveHandles : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(AllSlotsFree()); }
    void TearDown() override { EXPECT_TRUE(AllSlotsFree()); }
};

TEST_F(ArchiveHandles, FirstHandleOfAProcessHoldsTheFirstSerialAndThePriority)
{
    // A child of its own (this program run again for this test alone): no archive was made in
    // it before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected handle splits into priority 0003, a zero byte, serial 80000000 and slot byte
    // 01. The child prints it to standard error, where the pattern is matched, and its exit code
    // carries the result of the close.
    EXPECT_EXIT(
        {
            const HSArchive handle = OpenTestArchive("first", 3);
            std::fprintf(stderr, "handle %016llx\n", static_cast<unsigned long long>(handle));
            std::fflush(stderr);
            std::_Exit(SFileCloseArchive(handle) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "handle 0003008000000001");
}

TEST_F(ArchiveHandles, HandlesCarrySlotSerialAndPriority)
{
    Archive* first = nullptr;
    Archive* second = nullptr;
    const HSArchive a = OpenTestArchive("a", 0xFFFF, &first);
    const HSArchive b = OpenTestArchive("b", 0, &second);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // From the top, a handle holds 16 bits of priority, 8 zero bits, 32 bits of serial and 8 bits
    // of slot. 0xFFFF is the largest priority, and the zero byte below it shows that it does not
    // spill over.
    EXPECT_EQ(a >> 48, 0xFFFFu);
    EXPECT_EQ((a >> 40) & 0xFF, 0u);
    EXPECT_EQ((a >> 8) & 0xFFFFFFFF, first->m_serial);
    EXPECT_EQ(second->m_serial, first->m_serial + 1);
    // Successive claims move on to the next slot, and the byte wraps, so slot 0xFF is followed by
    // 0x00. This holds because nothing else claims an archive between the two opens.
    EXPECT_EQ(b & 0xFF, ((a & 0xFF) + 1) & 0xFF);
    uint32_t priority = 0;
    ASSERT_TRUE(SFileGetArchivePriority(a, &priority));
    EXPECT_EQ(priority, 0xFFFFu);
    EXPECT_TRUE(SFileCloseArchive(a));
    EXPECT_TRUE(SFileCloseArchive(b));
}

TEST_F(ArchiveHandles, TheClaimAfterAllSlotsAreTakenFailsOnTheThreadsError)
{
    std::vector<HSArchive> handles;
    for (uint32_t i = 0; i < kArchiveSlots; ++i) {
        handles.push_back(OpenTestArchive(("archive" + std::to_string(i)).c_str()));
        ASSERT_NE(handles.back(), 0u) << i;
    }
    // A marker value. Running out of slots is reported through the Kestrave::Debug error and the
    // error stack, and the marker must still be there afterwards to show that SFile's own last
    // error was left alone.
    SFileSetLastError(1234);
    EXPECT_EQ(OpenTestArchive("extra"), INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(Kestrave::Debug::GetLastError(), Kestrave::Tesral::SFILE_ERROR_OUT_OF_HANDLES);
    EXPECT_EQ(NewestErrorText(), "SFileOpenArchive - Out of Archive Handles - extra");
    EXPECT_EQ(SFileGetLastError(), 1234);
    for (HSArchive handle : handles)
        EXPECT_TRUE(SFileCloseArchive(handle));
}

TEST_F(ArchiveHandles, StaleZeroAndForeignHandlesReachNoArchive)
{
    const HSArchive old = OpenTestArchive("old");
    ASSERT_TRUE(SFileCloseArchive(old));
    // Claim and release until a newer archive lands in the old one's slot.
    HSArchive newer = INVALID_ARCHIVE_HANDLE;
    Archive* newerArchive = nullptr;
    // Claims go round the slots instead of taking the lowest free one, so within kArchiveSlots
    // tries one lands in the old slot. Archives that land elsewhere are closed at once, so the
    // loop holds at most one.
    for (uint32_t i = 0; i < kArchiveSlots && newer == INVALID_ARCHIVE_HANDLE; ++i) {
        const HSArchive handle = OpenTestArchive("newer", 0, &newerArchive);
        if ((handle & 0xFF) == (old & 0xFF))
            newer = handle;
        else
            ASSERT_TRUE(SFileCloseArchive(handle));
    }
    ASSERT_NE(newer, INVALID_ARCHIVE_HANDLE);

    // The old handle now names an occupied slot and differs from the valid handle in its serial.
    // That difference is what keeps a stale close from reaching the newer archive.
    SFileSetLastError(0);
    EXPECT_FALSE(SFileCloseArchive(old));
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_INVALID_HANDLE);
    EXPECT_EQ(NewestErrorText(), "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
    // The newer archive is untouched.
    EXPECT_EQ(GetArchivePtr(newer, false), newerArchive);
    // The lookup with false added no reference, so the count is still the single one from opening.
    EXPECT_EQ(GetSlotRefCount(newer), 1);
    EXPECT_EQ(newerArchive->m_externalRefcount.load(), 1);

    // Every public function answers its failure value for the stale handle.
    char name[64] = "unchanged";
    uint32_t value = 0;
    bool flag = true;
    EXPECT_FALSE(SFileFlushArchive(old));
    EXPECT_FALSE(SFileEnableArchive(old, false));
    EXPECT_FALSE(SFileGetArchiveName(old, name, sizeof(name)));
    EXPECT_FALSE(SFileGetChecksumFlags(old, &value));
    EXPECT_EQ(SFileGetLocale(old), 0);
    EXPECT_EQ(SFileGetUserPointer(old), nullptr);
    // This one succeeds on a stale handle: it answers the question with false in the flag instead
    // of failing.
    EXPECT_TRUE(SFileIsTSR(old, &flag));
    EXPECT_FALSE(flag);
    EXPECT_STREQ(name, "unchanged");

    // A zero handle gives null without an error; a foreign one gives 6.
    SFileSetLastError(0);
    EXPECT_EQ(GetArchivePtr(INVALID_ARCHIVE_HANDLE, true), nullptr);
    EXPECT_EQ(SFileGetLastError(), 0);
    // Bit 20 lies in the serial, which spans bits 8 to 39, so the slot matches and the serial does
    // not. The lookup asked for a reference, and the count below shows that a refused lookup
    // leaves none behind.
    EXPECT_EQ(GetArchivePtr(newer ^ (uint64_t(1) << 20), true), nullptr);
    EXPECT_EQ(SFileGetLastError(), Kestrave::Tesral::SFILE_ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetSlotRefCount(newer), 1);
    EXPECT_TRUE(SFileCloseArchive(newer));
}

// The close callback is a plain function pointer and carries no state, so its count lives here. A
// test that uses it resets it first.
int s_closeCalls = 0;
bool CountingClose(Archive*)
{
    ++s_closeCalls;
    return true;
}

TEST_F(ArchiveHandles, SecondCloseReportsAStaleHandleAndKeepsTheCountsBalanced)
{
    Archive* archive = nullptr;
    const HSArchive handle = OpenTestArchive("twice.tsr", 0, &archive);
    archive->m_closeCallback = &CountingClose;
    s_closeCalls = 0;
    {
        // Opening gave one external and one internal reference, and the lock adds a second
        // internal one. The close takes one of each, leaving 0 external and 1 internal, so the
        // archive lives on and its close callback has not run yet.
        ArchiveLock holder(handle); // a reference that outlives the close
        ASSERT_TRUE(holder);
        EXPECT_TRUE(SFileCloseArchive(handle));
        EXPECT_EQ(s_closeCalls, 0);
        EXPECT_EQ(archive->m_externalRefcount.load(), 0);
        EXPECT_EQ(GetSlotRefCount(handle), 1);

        Kestrave::Debug::SetLastError(0);
        // The slot is still occupied, so the handle resolves and the message can name the archive.
        // The failed close must leave both counts as they were, or the holder's release would tear
        // down too early or twice.
        EXPECT_FALSE(SFileCloseArchive(handle));
        EXPECT_EQ(Kestrave::Debug::GetLastError(), Kestrave::Tesral::SFILE_ERROR_INVALID_HANDLE);
        EXPECT_EQ(NewestErrorText(), "SFileCloseArchive - Stale Archive Handle - twice.tsr");
        EXPECT_EQ(GetSlotRefCount(handle), 1);
        EXPECT_EQ(archive->m_externalRefcount.load(), 0);
    }
    // The holder's reference was the last: the archive was committed and torn down once.
    EXPECT_EQ(s_closeCalls, 1);
    // With the archive gone the handle no longer resolves, so the same call now fails earlier, in
    // GetArchivePtr, with a different message.
    EXPECT_FALSE(SFileCloseArchive(handle));
    EXPECT_EQ(NewestErrorText(), "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
}

bool FailingClose(Archive*)
{
    return false;
}

// Counts through a pointer because the archive owns the storage and destroys it on close; the test
// reads the count after that.
class CountingStorage : public System_SFile::ArchiveStorage
{
public:
    explicit CountingStorage(int* purges) : m_purges(purges) {}
    bool Flush() override { return false; }
    void PurgeCache() override { ++*m_purges; }

private:
    int* m_purges;
};

TEST_F(ArchiveHandles, CloseAnswersTheCommitAndDiscardSkipsIt)
{
    Archive* archive = nullptr;
    HSArchive handle = OpenTestArchive("fails", 0, &archive);
    archive->m_closeCallback = &FailingClose;
    // The close reports the failed commit but still releases the archive, as the slot check in
    // TearDown confirms. Calling it again would not retry the commit.
    EXPECT_FALSE(SFileCloseArchive(handle));

    int purges = 0;
    handle = OpenTestArchive("discarded", 0, &archive);
    archive->m_closeCallback = &FailingClose;
    archive->m_storage = std::make_unique<CountingStorage>(&purges);
    EXPECT_FALSE(SFileFlushArchive(handle)); // the storage's answer
    // The callback would make an ordinary close return false. A true answer therefore shows that
    // the discard did not run it, and the count shows that the storage's cache was purged once
    // instead.
    EXPECT_TRUE(SFileCloseArchiveDiscard(handle));
    EXPECT_EQ(purges, 1);
}

TEST_F(ArchiveHandles, AViewHoldsItsParentUntilItCloses)
{
    Archive* parent = nullptr;
    Archive* view = nullptr;
    const HSArchive parentHandle = OpenTestArchive("parent", 0, &parent);
    const HSArchive viewHandle = OpenTestArchive("view", 0, &view);
    // Wires up a view by hand. The flag, the parent's handle and the internal reference belong
    // together: closing the view gives that reference back, so setting the first two without it
    // would take one from the parent that was never added.
    view->m_isView = true;
    view->m_parent = parentHandle;
    AddInternalArchiveRef(parent);
    bool isView = false;
    ASSERT_TRUE(SFileIsView(viewHandle, &isView));
    EXPECT_TRUE(isView);

    EXPECT_TRUE(SFileCloseArchive(parentHandle));
    EXPECT_EQ(GetSlotRefCount(parentHandle), 1); // the view's reference
    EXPECT_TRUE(SFileCloseArchive(viewHandle));
    // TearDown checks that the parent's slot went with the view.
}

TEST_F(ArchiveHandles, ArchivesAreFoundByNameAndKeepTheirSettings)
{
    Archive* plain = nullptr;
    Archive* nested = nullptr;
    const HSArchive first = OpenTestArchive("Data.tsr", 0, &plain);
    const HSArchive second = OpenTestArchive("Data.tsr", 0, &nested);
    Kestrave::String::Copy(plain->m_fullPath, "/games/Data.tsr", sizeof(plain->m_fullPath));
    Kestrave::String::Copy(nested->m_subPath, "inner/part", sizeof(nested->m_subPath));

    // The second argument picks between archives of the same name: it matches the full path of one
    // and the sub path of the other, both without regard to case.
    EXPECT_EQ(SFileFindArchive("DATA.TSR", "/GAMES/data.tsr"), first);
    EXPECT_EQ(SFileFindArchive("data.tsr", "Inner/Part"), second);
    EXPECT_EQ(SFileFindArchive("data.tsr", "elsewhere"), INVALID_ARCHIVE_HANDLE);
    EXPECT_EQ(SFileFindArchive("other.tsr"), INVALID_ARCHIVE_HANDLE);

    char name[64];
    ASSERT_TRUE(SFileGetArchiveFullName(second, name, sizeof(name)));
    EXPECT_STREQ(name, "Data.tsr#inner/part");
    // A size of 5 leaves room for four characters and the terminator, so the name is cut after
    // "Data".
    ASSERT_TRUE(SFileGetArchiveFullName(first, name, 5));
    EXPECT_STREQ(name, "Data"); // bounded

    uint32_t flags = 0;
    ASSERT_TRUE(SFileGetChecksumFlags(first, &flags));
    EXPECT_EQ(flags, 5u);
    EXPECT_TRUE(SFileSetChecksumFlags(first, Kestrave::Tesral::TSR_ATTRIB_MD5));
    {
        TestSupport::AssertRecorder recorder;
        // 2 lies outside the two permitted flags. The recorder compares the text of the asserted
        // condition, so rewording that condition means changing the string here too.
        SFileSetChecksumFlags(first, 2);
        EXPECT_TRUE(recorder.Saw("(flags & ~(Kestrave::Tesral::TSR_ATTRIB_CRC | "
                                 "Kestrave::Tesral::TSR_ATTRIB_MD5)) == 0"));
    }
    EXPECT_TRUE(SFileEnableArchive(first, false));
    EXPECT_TRUE(SFileEnableArchive(first, false));
    EXPECT_TRUE(SFileEnableArchive(first, true));
    // Disabling is counted: two disables and one enable go 1, 2, 1, so the archive would need one
    // more enable.
    EXPECT_EQ(plain->m_disableCount.load(), 1);
    const uint16_t types[] = {0x02, 0x20};
    SFileSetCompressionTypes(first, 2, types);
    EXPECT_EQ(plain->m_compressionTypes, (std::vector<uint16_t>{0x02, 0x20}));
    EXPECT_EQ(nested->m_compressionTypes, (std::vector<uint16_t>{0x02}));

    EXPECT_TRUE(SFileCloseArchive(first));
    EXPECT_TRUE(SFileCloseArchive(second));
}

// True when another thread can take the mutex now.
bool MutexIsFree(Kestrave::Lock::Mutex* mutex)
{
    bool free = false;
    // The try has to come from another thread, since the calling thread may itself hold the mutex.
    // The join comes before the result is read, so a plain bool is enough, and a mutex that was
    // taken is left again.
    std::thread other([&] {
        if (Kestrave::Lock::MutexTryEnter(mutex)) {
            free = true;
            Kestrave::Lock::MutexLeave(mutex);
        }
    });
    other.join();
    return free;
}

TEST_F(ArchiveHandles, ResetMovesTheReferenceAndTheLock)
{
    Archive* a = nullptr;
    Archive* b = nullptr;
    const HSArchive first = OpenTestArchive("first", 0, &a);
    const HSArchive second = OpenTestArchive("second", 0, &b);
    {
        ArchiveLock lock(first);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_EQ(lock.Get(), a);
        EXPECT_FALSE(MutexIsFree(&a->m_mutex));
        EXPECT_EQ(GetSlotRefCount(first), 2);
        // The lock gives up the first archive's mutex and reference and takes the second's, so the
        // counts go from 2 and 1 to 1 and 2.
        lock.Reset(second);
        EXPECT_EQ(lock.Get(), b);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_TRUE(MutexIsFree(&a->m_mutex));
        EXPECT_FALSE(MutexIsFree(&b->m_mutex));
        EXPECT_EQ(GetSlotRefCount(first), 1);
        EXPECT_EQ(GetSlotRefCount(second), 2);
    }
    EXPECT_TRUE(MutexIsFree(&b->m_mutex));
    EXPECT_EQ(GetSlotRefCount(second), 1);
    {
        // Built with false, the holder takes a reference but not the mutex, and Reset keeps that
        // choice for the next archive.
        ArchiveLock reference(first, false);
        EXPECT_TRUE(MutexIsFree(&a->m_mutex));
        reference.Reset(second);
        EXPECT_TRUE(MutexIsFree(&b->m_mutex));
        EXPECT_EQ(GetSlotRefCount(first), 1);
        EXPECT_EQ(GetSlotRefCount(second), 2);
        // A stale handle leaves the holder empty, still locked for the next Reset.
        ArchiveLock lock(second);
        // Bit 30 is part of the serial, so the handle is stale. The lock has already let go of the
        // second archive, whose count falls from 3 to 2, the opening reference and the one in
        // `reference`. IsLocked tells the mode of the holder, not that a mutex is held.
        lock.Reset(first ^ (uint64_t(1) << 30));
        EXPECT_FALSE(lock);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_EQ(GetSlotRefCount(second), 2);
    }
    EXPECT_TRUE(SFileCloseArchive(first));
    EXPECT_TRUE(SFileCloseArchive(second));
}

TEST_F(ArchiveHandles, ReferenceCountViolationsAreAssertions)
{
    Archive* archive = nullptr;
    const HSArchive handle = OpenTestArchive("broken", 0, &archive);
    TestSupport::AssertRecorder recorder;
    // The archive now has 2 internal references and 1 external. RemoveExternalArchiveRef takes one
    // of each, so the counts go to 1 and 0, then to 0 and -1, which trips the assertion and frees
    // the slot.
    AddInternalArchiveRef(archive);
    EXPECT_TRUE(RemoveExternalArchiveRef(archive));
    RemoveExternalArchiveRef(archive); // one more than it had; the last internal one goes too
    EXPECT_TRUE(recorder.Saw("m_externalRefcount >= 0",
                             "Archive \"broken\" has an inconsistent refcount!"));
    EXPECT_EQ(GetSlotRefCount(handle), 0);

    // An archive whose last internal reference goes while callers still hold it.
    recorder.Clear();
    const HSArchive held = OpenTestArchive("held", 0, &archive);
    // With false only an external reference is added, giving 2 external and 1 internal. The
    // removal leaves 1 and 0, the figures in the message: the archive goes although a caller still
    // counts on it.
    AddArchiveRef(archive, false);
    RemoveExternalArchiveRef(archive);
    EXPECT_TRUE(recorder.Saw("0", "Archive \"held\" has an inconsistent refcount! (No internal "
                                  "references, 1 external references.)"));
    EXPECT_EQ(GetSlotRefCount(held), 0);
}

TEST_F(ArchiveHandles, ManyThreadsClaimLookUpAndReleaseWithoutLosingASlot)
{
    constexpr int kThreads = 8;
    constexpr int kCycles = 10000;
    std::atomic<HSArchive> latest{INVALID_ARCHIVE_HANDLE};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            HSArchive previous = INVALID_ARCHIVE_HANDLE;
            for (int i = 0; i < kCycles; ++i) {
                Archive* archive = nullptr;
                const HSArchive handle = OpenTestArchive("busy", uint32_t(i & 0xFFFF), &archive);
                if (handle == INVALID_ARCHIVE_HANDLE) {
                    ++failures;
                    continue;
                }
                // Published while the archive is open, so that other threads look it up around the
                // moment of its close.
                latest.store(handle);
                // A thread's own open handle must resolve to its own archive, whatever the others
                // do. The lookup adds a reference, which is given back at once; one kept by
                // mistake would leave the slot taken and fail TearDown.
                if (GetArchivePtr(handle, true) != archive)
                    ++failures;
                else
                    RemoveInternalArchiveRef(archive);
                // Another thread's archive and this thread's last one, possibly closed, still
                // held by a reference of another thread, torn down or their slots reused
                // meanwhile.
                for (HSArchive other : {latest.load(), previous})
                    if (Archive* found = GetArchivePtr(other, true))
                        RemoveInternalArchiveRef(found);
                // Must succeed even when another thread still holds a reference from a lookup; the
                // archive is then torn down by whichever thread releases last. A lookup of a
                // foreign handle that finds nothing is not counted as a failure.
                if (!SFileCloseArchive(handle))
                    ++failures;
                previous = handle;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
