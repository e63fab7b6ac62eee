// The process-wide table of 256 archive slots behind every HSArchive, with the claiming of a slot
// and the internal (slot) and external (handle holders') reference counts of an archive.
//
// A handle holds the slot index in bits 0-7, the archive's serial in bits 8-39 and its priority in
// bits 48-63; a slot reused by a later archive never yields an equal handle within 2^32 archives.
// Counts and the claim are atomic 32-bit operations; reference-count violations are assertions.
#pragma once

#include <atomic>
#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace System_Tesral {

constexpr uint32_t kArchiveSlots = 256;
// m_refCount of a slot being claimed or torn down.
constexpr int32_t kSlotBusy = int32_t(0xDEAD8000u);
// The close word once SFileCloseArchive has run.
constexpr int32_t kSlotClosed = int32_t(0x80000000u);

struct ArchiveSlot
{
    std::atomic<uint64_t> m_handle{0};
    std::atomic<System_SFile::Archive*> archive{nullptr};
    std::atomic<int32_t> m_refCount{0};
    std::atomic<int32_t> m_closeWord{0};
};

struct ArchiveTable
{
    ArchiveSlot m_table[kArchiveSlots];
    std::atomic<uint32_t> m_rotation{0}; // the last slot tried
};

// The library's table (in the globals).
ArchiveTable& GetArchiveTable();

// Gives the archive a slot and its handle (internal count 1); INVALID_ARCHIVE_HANDLE after 256
// failed tries.
HSArchive ClaimArchiveSlot(ArchiveTable* table, System_SFile::Archive* archive);
// ClaimArchiveSlot on the library's table plus the external reference of the opener. Out of
// slots: the thread's last error 2201 with "<caller> - Out of Archive Handles - <name>".
HSArchive ClaimArchiveHandle(System_SFile::Archive* archive, const char* caller, const char* name);

// The archive of a handle, null (with 6 for a non-zero handle) when the handle is stale, foreign
// or 0. With addRef the caller owns one internal reference (RemoveInternalArchiveRef).
System_SFile::Archive* GetArchivePtr(HSArchive handle, bool addRef);
void AddInternalArchiveRef(System_SFile::Archive* archive);
void AddArchiveRef(System_SFile::Archive* archive, bool alsoInternal);
// Drops one internal reference; the last one tears the archive down and gives the result of its
// close callback.
bool RemoveInternalArchiveRef(System_SFile::Archive* archive);
bool RemoveExternalArchiveRef(System_SFile::Archive* archive);
bool IsArchiveReferenced(System_SFile::Archive* archive);

// The slot's internal count and close word (for checks).
int32_t GetSlotRefCount(HSArchive handle);

} // namespace System_Tesral
