// Test-side stand-ins of an archive open.
#include "ArchiveFixtures.h"

#include "Packages/Tesral/ArchiveTable.h"
#include "System/String/String.h"

namespace TesralTest {

HSArchive OpenTestArchive(const char* name, uint32_t priority, System_SFile::Archive** archive)
{
    auto* made = new System_SFile::Archive();
    // The copy is bounded by the size of the name field.
    Kestrave::String::Copy(made->m_name, name, sizeof(made->m_name));
    made->m_priority = priority;
    const HSArchive handle = System_Tesral::ClaimArchiveHandle(made, "SFileOpenArchive", name);
    // A failed claim leaves the object with this function, so it is deleted and the caller's
    // pointer becomes null.
    if (handle == INVALID_ARCHIVE_HANDLE) {
        delete made;
        made = nullptr;
    }
    if (archive)
        *archive = made;
    return handle;
}

// The three atomics of a slot are loaded one after another, so the answer is meaningful only while
// no other thread opens or closes archives.
bool AllSlotsFree()
{
    for (const System_Tesral::ArchiveSlot& slot : System_Tesral::GetArchiveTable().m_table)
        if (slot.m_handle.load() != INVALID_ARCHIVE_HANDLE || slot.m_refCount.load() != 0 ||
            slot.archive.load() != nullptr)
            return false;
    return true;
}

} // namespace TesralTest
