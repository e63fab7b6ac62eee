// The enumerator base (archive reference, flags, base directory) and the public enumerator
// functions.
#include "Packages/Tesral/Enumerators/Enumerator.h"

#include <algorithm>
#include <cstring>

#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/TesralErrors.h"
#include "System/Debug/Assert.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Tesral {

Enumerator::Enumerator(HSArchive archive, const char* baseDirectory, int32_t flags)
    : m_archive(System_Tesral::GetArchivePtr(archive, true)), m_flags(flags)
{
    SetBaseDirectory(baseDirectory);
}

Enumerator::~Enumerator()
{
    if (m_archive != nullptr)
        System_Tesral::RemoveInternalArchiveRef(m_archive);
}

// An empty base stays empty, without a separator, so that it is a prefix of any name; "a/b"
// becomes "a\b\", and the closing separator keeps "a\bc" from counting as a name below it.
void Enumerator::SetBaseDirectory(const char* directory)
{
    char base[kEnumeratorBaseChars];
    Kestrave::String::Copy(base, directory != nullptr ? directory : "", sizeof(base));
    std::replace(base, base + strlen(base), '/', '\\');
    if (base[0] != '\0')
        Kestrave::Path::ForceTrailingSeparator(base, sizeof(base), '\\');
    m_baseDirectory = base;
}

// The name is not compared with the base here, only cut at its length, so the caller must already
// know that it starts with it.
bool Enumerator::CopyRelative(const char* name, size_t length, char* out, int32_t size) const
{
    const size_t base = m_baseDirectory.size();
    // The first two tests come before the subtraction and the cast, which would turn a short name
    // or a negative size into a huge unsigned number. With the base "a\" and the name "a\b.txt", 5
    // characters are left, so size must be at least 6.
    if (length < base || size <= 0 || length - base >= size_t(size))
        return false;
    memcpy(out, name + base, length - base);
    out[length - base] = '\0';
    return true;
}

} // namespace Kestrave::Tesral

using namespace Kestrave::Tesral;

bool SFileOpenArchiveEnumerator(HSArchive handle, const char* baseDirectory, int32_t flags,
                                Enumerator** enumerator)
{
    if (handle == INVALID_ARCHIVE_HANDLE)
        KESTRAVE_ASSERT_FAILED("archivehandle", "");
    if (enumerator == nullptr)
        KESTRAVE_ASSERT_FAILED("enumerator", "");
    if (handle == INVALID_ARCHIVE_HANDLE || enumerator == nullptr)
        return false;
    *enumerator = nullptr;
    System_Tesral::ArchiveLock archive(handle, false);
    if (!archive)
        return false;
    char base[kEnumeratorBaseChars];
    if (!Kestrave::Path::Join(base, sizeof(base), archive->m_fullPath, baseDirectory))
        return Kestrave::Path::FailJoin("SFileOpenArchiveEnumerator", archive->m_fullPath,
                                        baseDirectory, sizeof(base));
    // Each view puts its own m_fullPath in front and passes the longer base to its parent, until
    // an archive that is no view is reached. This lock is still held during the nested call.
    if (archive->m_isView)
        return SFileOpenArchiveEnumerator(archive->m_parent, base, flags, enumerator);
    // SFILE_ENUM_UNRESOLVED alone is not enough to open an enumerator.
    if ((flags & (SFILE_ENUM_FILES | SFILE_ENUM_DIRECTORIES)) == 0) {
        System_Tesral::ReportError(SFILE_ERROR_INVALID_PARAMETER,
                                   "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    Enumerator* created = nullptr;
    // Without a storage file the block order flag has no effect.
    if (archive->m_storageHandle == nullptr)
        created = new OnDiskEnumerator(handle, base, flags);
    else if (flags & SFILE_ENUM_BLOCK_ORDER)
        created = new TSREnumeratorBlockOrder(handle, base, flags);
    else
        created = new TSREnumerator(handle, base, flags);
    // The constructors cannot report failure, so the first listing is made here. Deleting the
    // enumerator also drops its archive reference, and the caller's pointer is still null.
    if (!created->Reset()) {
        delete created;
        return false;
    }
    *enumerator = created;
    return true;
}

int32_t SFileEnumeratorNext(Enumerator* enumerator, char* out, int32_t size)
{
    return enumerator->Next(out, size);
}

bool SFileEnumeratorRestart(Enumerator* enumerator, const char* directory)
{
    if (!enumerator->Restart(directory))
        return false;
    // An archive enumerator has already set this base in its own Restart, and setting it again
    // gives the same result. A refused restart never gets here and keeps the old base.
    enumerator->SetBaseDirectory(directory);
    return true;
}

bool SFileCloseEnumerator(Enumerator* enumerator)
{
    if (enumerator == nullptr) {
        KESTRAVE_ASSERT_FAILED("enumerator", "");
        return true;
    }
    delete enumerator;
    return true;
}
