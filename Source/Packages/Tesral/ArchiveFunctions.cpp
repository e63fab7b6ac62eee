// The public functions on an open archive.
#include "Packages/Tesral/ArchiveFunctions.h"

#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/TesralErrors.h"
#include "System/Debug/Assert.h"
#include "System/String/String.h"

using System_SFile::Archive;
using System_Tesral::ArchiveLock;

// The slot's close word decides which of several racing callers closes: the one that swaps a
// non-negative word for kSlotClosed drops the external reference and the internal one taken here.
// A caller that still gets the archive but finds the word negative reports an invalid handle and
// drops only its own reference.
bool SFileCloseArchive(HSArchive handle)
{
    using namespace System_Tesral;
    Archive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return false;
    ArchiveSlot& slot = GetArchiveTable().m_table[handle & 0xFF];
    if (slot.m_handle.load() != handle)
        KESTRAVE_ASSERT_FAILED("tableEntry.m_handle == handle", "");
    int32_t word = slot.m_closeWord.load();
    while (word >= 0) {
        // A failed exchange, which the weak form may also give without cause, reloads word, so the
        // loop condition tests the current value again.
        if (slot.m_closeWord.compare_exchange_weak(word, kSlotClosed)) {
            // Both references go whatever the first answers.
            const bool external = RemoveExternalArchiveRef(archive);
            // The last internal reference to go runs the close callback, so this answer can be the
            // commit's. The archive may be gone afterwards and must not be touched.
            const bool internal = RemoveInternalArchiveRef(archive);
            return external && internal;
        }
    }
    char message[512];
    // The name lives in the archive, so the message is formatted before the reference is dropped.
    Kestrave::String::Format(message, "SFileCloseArchive - Stale Archive Handle - %s",
                             archive->m_name);
    ReportThreadError(Kestrave::Tesral::SFILE_ERROR_INVALID_HANDLE, message);
    RemoveInternalArchiveRef(archive);
    return false;
}

bool SFileCloseArchiveDiscard(HSArchive handle)
{
    {
        // The inner scope gives up the mutex and this reference before the close below. If they
        // were still held there, the close could not let the last reference go.
        ArchiveLock archive(handle);
        if (!archive)
            return false;
        archive->m_closeCallback = nullptr;
        if (archive->m_storage)
            archive->m_storage->PurgeCache();
    }
    return SFileCloseArchive(handle);
}

bool SFileFlushArchive(HSArchive handle)
{
    ArchiveLock archive(handle);
    if (!archive)
        return false;
    // An archive without storage has nothing to flush and counts as a success.
    return archive->m_storage ? archive->m_storage->Flush() : true;
}

bool SFileEnableArchive(HSArchive handle, bool enable)
{
    ArchiveLock archive(handle);
    if (!archive)
        return false;
    // The calls add up rather than switch: after disable, disable, enable the count is 1, and it
    // takes one more enable to bring it to 0.
    archive->m_disableCount.fetch_add(enable ? -1 : 1);
    return true;
}

bool SFileGetArchivePriority(HSArchive handle, uint32_t* priority)
{
    if (!priority)
        KESTRAVE_ASSERT_FAILED("priority", "");
    ArchiveLock archive(handle);
    // The pointer is tested again so that nothing is written through null should the assertion
    // return.
    if (!archive || !priority)
        return false;
    *priority = archive->m_priority;
    return true;
}

uint16_t SFileGetLocale(HSArchive handle)
{
    ArchiveLock archive(handle);
    // A caller cannot tell a failed handle from an archive whose locale is 0.
    return archive ? archive->m_locale : 0;
}

void SFileSetLocale(HSArchive handle, uint16_t locale)
{
    ArchiveLock archive(handle);
    if (archive)
        archive->m_locale = locale;
}

void SFileSetPlatform(HSArchive handle, uint8_t platform)
{
    ArchiveLock archive(handle);
    if (archive)
        archive->m_platform = platform;
}

void* SFileGetUserPointer(HSArchive handle)
{
    ArchiveLock archive(handle);
    return archive ? archive->m_userPointer : nullptr;
}

void SFileSetUserPointer(HSArchive handle, void* pointer)
{
    ArchiveLock archive(handle);
    if (archive)
        archive->m_userPointer = pointer;
}

bool SFileGetArchiveName(HSArchive handle, char* buffer, int32_t size)
{
    if (!buffer)
        KESTRAVE_ASSERT_FAILED("buffer", "");
    ArchiveLock archive(handle);
    // A size of 0 or less is refused before the conversion to size_t, which would turn -1 into a
    // huge length.
    if (!archive || !buffer || size <= 0)
        return false;
    Kestrave::String::Copy(buffer, archive->m_name, size_t(size));
    return true;
}

bool SFileGetArchiveFullName(HSArchive handle, char* buffer, int32_t size)
{
    if (!buffer)
        KESTRAVE_ASSERT_FAILED("buffer", "");
    ArchiveLock archive(handle);
    if (!archive || !buffer || size <= 0)
        return false;
    System_SFile::FormatArchiveFullName(archive.Get(), buffer, size);
    return true;
}

bool SFileGetChecksumFlags(HSArchive handle, uint32_t* flags)
{
    ArchiveLock archive(handle);
    if (!archive || !flags)
        return false;
    *flags = archive->m_checksumFlags;
    return true;
}

bool SFileSetChecksumFlags(HSArchive handle, uint32_t flags)
{
    if ((flags & ~(Kestrave::Tesral::TSR_ATTRIB_CRC | Kestrave::Tesral::TSR_ATTRIB_MD5)) != 0)
        KESTRAVE_ASSERT_FAILED(
            "(flags & ~(Kestrave::Tesral::TSR_ATTRIB_CRC | Kestrave::Tesral::TSR_ATTRIB_MD5)) == 0",
            "");
    ArchiveLock archive(handle);
    if (!archive)
        return false;
    archive->m_checksumFlags = flags;
    return true;
}

void SFileSetCompressionTypes(HSArchive handle, uint32_t count, const uint16_t* types)
{
    ArchiveLock archive(handle);
    // A null list is accepted only with a count of 0, which empties the archive's list; otherwise
    // the old list stays.
    if (archive && (types || count == 0))
        archive->m_compressionTypes.assign(types, types + count);
}

bool SFileIsTSR(HSArchive handle, bool* isTSR)
{
    if (!isTSR) {
        KESTRAVE_ASSERT_FAILED("isTSR", "");
        return true;
    }
    // A handle that yields no archive gives false in *isTSR, while the call itself still answers
    // true.
    ArchiveLock archive(handle);
    *isTSR = archive && !archive->m_isDirectory;
    return true;
}

bool SFileIsView(HSArchive handle, bool* isView)
{
    if (!isView)
        KESTRAVE_ASSERT_FAILED("isView", "");
    ArchiveLock archive(handle);
    if (!archive || !isView)
        return false;
    *isView = archive->m_isView;
    return true;
}

HSArchive SFileFindArchive(const char* name, const char* subPath)
{
    using namespace System_Tesral;
    const char* wanted = subPath ? subPath : "";
    // The slots are searched in table order and the first match wins. The handle is returned
    // without a reference, so the archive may be closed before the caller uses it.
    for (ArchiveSlot& slot : GetArchiveTable().m_table) {
        const HSArchive handle = slot.m_handle.load();
        // This only skips unused slots cheaply; the archive can still go between these loads and
        // GetArchivePtr, whose result is therefore tested as well.
        if (handle == INVALID_ARCHIVE_HANDLE || slot.m_refCount.load() <= 0)
            continue;
        // A reference keeps the archive alive while its names are compared.
        Archive* archive = GetArchivePtr(handle, true);
        if (!archive)
            continue;
        const bool match = Kestrave::String::CompareNoCase(archive->m_name, name) == 0 &&
                           (Kestrave::String::CompareNoCase(archive->m_subPath, wanted) == 0 ||
                            Kestrave::String::CompareNoCase(archive->m_fullPath, wanted) == 0);
        RemoveInternalArchiveRef(archive);
        if (match)
            return handle;
    }
    return INVALID_ARCHIVE_HANDLE;
}

HSArchive SFileFindArchive(const char* name)
{
    return SFileFindArchive(name, nullptr);
}

void System_SFile::FormatArchiveFullName(const Archive* archive, char* buffer, int32_t size)
{
    // Name "a" with sub-path "b" gives "a#b". Without a name the sub-path is left out and the full
    // path is used.
    if (archive->m_subPath[0] && archive->m_name[0])
        Kestrave::String::Format(buffer, size, "%s#%s", archive->m_name, archive->m_subPath);
    else
        Kestrave::String::Copy(buffer, archive->m_name[0] ? archive->m_name : archive->m_fullPath,
                               size_t(size));
}
