// The archive slot table: claiming, lookup and reference counting.
#include "Packages/Tesral/ArchiveTable.h"

#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/Tesral/ThreadValues.h"
#include "System/Debug/Assert.h"
#include "System/String/String.h"

namespace System_Tesral {

using System_SFile::Archive;

namespace {

// The low eight bits of a handle pick one of the 256 slots, so the index stays in range whatever
// the handle holds. A stale handle still lands on a slot, so the handle itself has to be compared
// with m_handle before the slot is trusted to be its own.
ArchiveSlot& SlotOf(HSArchive handle)
{
    return GetArchiveTable().m_table[handle & 0xFF];
}

// A counter rather than a flag, because tearing down a view can release the last reference to its
// parent and so nest a second teardown.
bool InTeardown()
{
    return *GetTeardownNesting() != 0;
}

Archive* InvalidHandle()
{
    ReportError(Kestrave::Tesral::SFILE_ERROR_INVALID_HANDLE,
                "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
    return nullptr;
}

// The last internal reference has gone (the slot is marked busy): run the close work and free
// the slot.
bool TearDown(ArchiveSlot& slot, Archive* archive)
{
    const int32_t external = archive->m_externalRefcount.load();
    if (external > 0) {
        char message[512];
        Kestrave::String::Format(message,
                                 "Archive \"%s\" has an inconsistent refcount! (No "
                                 "internal references, %d external references.)",
                                 archive->m_name, external);
        KESTRAVE_ASSERT_FAILED("0", message);
    }
    // Raised before the close callback, so that work inside it can still reach this archive
    // through GetArchivePtr with addRef and drop its references, although the slot's count is
    // negative by now.
    int32_t* nesting = GetTeardownNesting();
    ++*nesting;
    bool result = true;
    if (archive->m_closeCallback)
        result = archive->m_closeCallback(archive);
    if (archive->m_signer) {
        KESTRAVE_ASSERT_FAILED("Signing is disabled", "");
        archive->m_signer.reset();
        result = false;
    }
    if (archive->m_isView) {
        if (Archive* parent = GetArchivePtr(archive->m_parent, false)) {
            result = RemoveInternalArchiveRef(parent);
        } else {
            KESTRAVE_ASSERT_FAILED("SFileCloseArchive: parent archive is closed!", "");
            result = false;
        }
    }
    --*nesting;
    // The count goes to 0 last: ClaimArchiveSlot takes a slot on that value alone, and an earlier
    // reset would let a new archive's handle be overwritten here. The plain store also discards
    // counts added while the slot was busy.
    slot.archive.store(nullptr);
    delete archive;
    slot.m_closeWord.store(0);
    slot.m_handle.store(INVALID_ARCHIVE_HANDLE);
    slot.m_refCount.store(0);
    return result;
}

} // namespace

ArchiveTable& GetArchiveTable()
{
    return System_TSRGlobals::GetGlobals()->archiveTable;
}

HSArchive ClaimArchiveSlot(ArchiveTable* table, Archive* archive)
{
    for (uint32_t attempt = 0; attempt < kArchiveSlots; ++attempt) {
        // Starting behind the last slot tried delays the reuse of a freed slot. A rotation of 255
        // gives index 0 next. Threads claiming at once share the counter, so one caller's 256
        // tries need not visit every slot.
        const uint32_t index = (table->m_rotation.fetch_add(1) + 1) & 0xFF;
        ArchiveSlot& slot = table->m_table[index];
        int32_t expected = 0;
        // Only one thread can swap 0 for the busy mark. The mark is about -559 million, so stray
        // increments by GetArchivePtr leave it negative.
        if (slot.m_refCount.load() != 0 ||
            !slot.m_refCount.compare_exchange_strong(expected, kSlotBusy))
            continue;
        slot.archive.store(archive);
        // Index 5, serial 3 and priority 2 give 0x0002000000000305. A priority above 16 bits would
        // lose its upper part in the shift.
        HSArchive handle =
            index | (uint64_t(archive->m_serial) << 8) | (uint64_t(archive->m_priority) << 48);
        if (archive->m_priority >= 0x10000 || handle == INVALID_ARCHIVE_HANDLE) {
            KESTRAVE_ASSERT_FAILED("tableEntry.m_handle != INVALID_ARCHIVE_HANDLE", "");
            handle = INVALID_ARCHIVE_HANDLE;
        }
        slot.m_handle.store(handle);
        archive->m_handle = handle;
        slot.m_closeWord.store(0);
        // Stored last, since a positive count opens the slot to GetArchivePtr; handle and pointer
        // have to be in place by then.
        slot.m_refCount.store(1);
        return handle;
    }
    return INVALID_ARCHIVE_HANDLE;
}

HSArchive ClaimArchiveHandle(Archive* archive, const char* caller, const char* name)
{
    const HSArchive handle = ClaimArchiveSlot(&GetArchiveTable(), archive);
    if (handle == INVALID_ARCHIVE_HANDLE) {
        char message[1024];
        Kestrave::String::Format(message, "%s - Out of Archive Handles - %s", caller, name);
        ReportThreadError(Kestrave::Tesral::SFILE_ERROR_OUT_OF_HANDLES, message);
        return INVALID_ARCHIVE_HANDLE;
    }
    // The claim already set the internal count to 1, which this external reference takes as its
    // own. One RemoveExternalArchiveRef therefore balances both.
    AddArchiveRef(archive, false);
    return handle;
}

Archive* GetArchivePtr(HSArchive handle, bool addRef)
{
    if (handle == INVALID_ARCHIVE_HANDLE)
        return nullptr;
    ArchiveSlot& slot = SlotOf(handle);
    if (slot.m_handle.load() != handle)
        return InvalidHandle();
    // Without addRef the pointer is only borrowed: it stays valid as long as some other reference
    // keeps the archive alive.
    if (!addRef) {
        if (slot.m_refCount.load() <= 0)
            KESTRAVE_ASSERT_FAILED("tableEntry.m_refCount > 0", "");
        Archive* archive = slot.archive.load();
        return archive ? archive : InvalidHandle();
    }
    // Counting comes before the second handle check: once the count is positive, no other thread
    // can bring it to the teardown, so what is checked afterwards stays true.
    const int32_t count = slot.m_refCount.fetch_add(1) + 1;
    if (count < 0) {
        // Being claimed or torn down: the added count goes with the slot's reset. Work from
        // inside a teardown on this thread still reaches the archive.
        if (InTeardown())
            if (Archive* archive = slot.archive.load())
                return archive;
        return InvalidHandle();
    }
    Archive* archive = slot.archive.load();
    // The stray count may have become the last one, so it goes back through
    // RemoveInternalArchiveRef, which then runs the teardown.
    if (slot.m_handle.load() != handle || !archive) {
        // The slot changed hands meanwhile. The count belongs to the archive now in it; a slot
        // that holds none takes it back directly, so that it can be claimed again.
        if (Archive* current = slot.archive.load(); current && slot.m_handle.load() != 0)
            RemoveInternalArchiveRef(current);
        else
            slot.m_refCount.fetch_sub(1);
        return InvalidHandle();
    }
    return archive;
}

// Adds without looking for a busy slot, so the caller must already hold a reference or be working
// inside the teardown.
void AddInternalArchiveRef(Archive* archive)
{
    ArchiveSlot& slot = SlotOf(archive->m_handle);
    if (slot.m_handle.load() != archive->m_handle)
        KESTRAVE_ASSERT_FAILED("tableEntry.m_handle == m_handle", "");
    slot.m_refCount.fetch_add(1);
}

void AddArchiveRef(Archive* archive, bool alsoInternal)
{
    archive->m_externalRefcount.fetch_add(1);
    if (alsoInternal)
        AddInternalArchiveRef(archive);
}

bool RemoveInternalArchiveRef(Archive* archive)
{
    ArchiveSlot& slot = SlotOf(archive->m_handle);
    if (slot.m_handle.load() != archive->m_handle)
        KESTRAVE_ASSERT_FAILED("tableEntry.m_handle == m_handle", "");
    for (;;) {
        int32_t count = slot.m_refCount.load();
        // Balances a reference taken during the teardown; the count stays negative, so no second
        // teardown starts.
        if (count < 0 && InTeardown()) {
            slot.m_refCount.fetch_sub(1);
            return true;
        }
        if (count <= 0) {
            KESTRAVE_ASSERT_FAILED("refCount > 0",
                                   "Bad reference count in RemoveInternalArchiveRef()");
            return false;
        }
        if (count > 1) {
            if (slot.m_refCount.compare_exchange_weak(count, count - 1))
                return true;
            continue;
        }
        // Going from 1 to busy in one step leaves no gap for a new reference: if GetArchivePtr
        // makes it 2 first, the exchange fails and the loop drops it to 1 instead.
        if (slot.m_refCount.compare_exchange_weak(count, kSlotBusy))
            return TearDown(slot, archive);
    }
}

bool RemoveExternalArchiveRef(Archive* archive)
{
    // The external count goes first, because dropping the internal one may delete the archive.
    const int32_t external = archive->m_externalRefcount.fetch_sub(1) - 1;
    if (external < 0) {
        char message[512];
        Kestrave::String::Format(message, "Archive \"%s\" has an inconsistent refcount!",
                                 archive->m_name);
        KESTRAVE_ASSERT_FAILED("m_externalRefcount >= 0", message);
    }
    return RemoveInternalArchiveRef(archive);
}

// A busy slot's negative count does not count as a reference. The archive is read here, so it must
// still exist.
bool IsArchiveReferenced(Archive* archive)
{
    return archive->m_externalRefcount.load() != 0 ||
           SlotOf(archive->m_handle).m_refCount.load() > 0;
}

// The handle is not compared with the slot's, so a stale one reports the count of whichever
// archive holds the slot now.
int32_t GetSlotRefCount(HSArchive handle)
{
    return SlotOf(handle).m_refCount.load();
}

} // namespace System_Tesral
