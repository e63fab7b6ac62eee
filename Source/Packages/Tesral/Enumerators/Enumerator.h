// Enumerators of an open archive's members and directories below a base directory, one name per
// call: in name-list order or in block order for an archive with a storage file, by walking the
// folder for a directory archive. Names come back relative to the base with '\\' separators.
//
// An archive enumerator holds the archive's name list (AcquireListfile) for its whole life and
// keeps its place as an index into it, so members created meanwhile (they are appended to the
// list) never leave it pointing at freed memory. The names it returns are the listfile's; nothing
// here joins them to a disk path.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace Kestrave::Tesral {

// Enumerator flags.
constexpr int32_t SFILE_ENUM_RECURSIVE = 0x1;
constexpr int32_t SFILE_ENUM_FILES = 0x2;
constexpr int32_t SFILE_ENUM_DIRECTORIES = 0x4;
constexpr int32_t SFILE_ENUM_UNRESOLVED = 0x8;   // listed names that resolve to no member too
constexpr int32_t SFILE_ENUM_BLOCK_ORDER = 0x10; // archive enumerators only

// Results of Next.
constexpr int32_t SFILE_ENUM_END = 0;
constexpr int32_t SFILE_ENUM_END_INCOMPLETE = 1; // the listfile does not name every member
constexpr int32_t SFILE_ENUM_FILE = 2;
constexpr int32_t SFILE_ENUM_DIRECTORY = 3;
constexpr int32_t SFILE_ENUM_UNRESOLVED_NAME = 4;
constexpr int32_t SFILE_ENUM_BUFFER_TOO_SMALL = 6; // the enumeration is then at its end

// Characters of a base directory (with its terminator).
constexpr int32_t kEnumeratorBaseChars = 1024;

class Enumerator
{
public:
    // Takes an internal reference on the handle's archive (dropped by the destructor).
    Enumerator(HSArchive archive, const char* baseDirectory, int32_t flags);
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Reset() = 0;
    // Writes the next name (terminated, at most size bytes) into out; a result code above.
    virtual int32_t Next(char* out, int32_t size) = 0;
    virtual bool Restart(const char* directory) = 0;
    // '/' becomes '\\' and a non-empty base ends in '\\'; null is the empty base.
    void SetBaseDirectory(const char* directory);

    const std::string& BaseDirectory() const { return m_baseDirectory; }

protected:
    bool Wants(int32_t flag) const { return (m_flags & flag) != 0; }
    // The part of the name after the base into out when it fits with its terminator; false (and
    // nothing written) otherwise.
    bool CopyRelative(const char* name, size_t length, char* out, int32_t size) const;

    System_SFile::Archive* m_archive = nullptr;
    int32_t m_flags = 0;
    std::string m_baseDirectory;
};

// The walk of a directory archive's folder (links are listed, not followed). Restart is refused.
class OnDiskEnumerator : public Enumerator
{
public:
    using Enumerator::Enumerator;

    // False when the base is not an existing directory or cannot be listed.
    bool Reset() override;
    int32_t Next(char* out, int32_t size) override;
    bool Restart(const char* directory) override;

private:
    // Appends the folder's entries to the pending lists; whether directories were added.
    bool List(const std::string& folder, bool* addedDirectories);
    int32_t TooSmall();

    // Pending paths (with '/' separators), first in, first out.
    std::deque<std::string> m_files;
    std::deque<std::string> m_directories;
};

// The archive's name list in its own order.
class TSREnumerator : public Enumerator
{
public:
    // A non-empty base must end in '\\'.
    TSREnumerator(HSArchive archive, const char* baseDirectory, int32_t flags);
    ~TSREnumerator() override;

    bool Reset() override;
    int32_t Next(char* out, int32_t size) override;
    bool Restart(const char* directory) override;

protected:
    // The entries walked: the name list, or a subclass's own array.
    virtual size_t EntryCount() const;
    virtual System_SFile::NameListEntry EntryAt(size_t index) const;
    virtual uint32_t LookupFlags() const;
    // Takes the name list; whether it names every member.
    bool AcquireNames();

    size_t m_position = 0;

private:
    // The shallowest directory of the name below the base not returned yet (its length; 0 when
    // there is none), noted as returned.
    size_t NextDirectory(const char* name, size_t length);

    // Puts the directory (without a trailing '\\') into the returned set.
    void NoteReturned(const char* directory, size_t length);

    bool m_complete = false;
    bool m_acquired = false;
    // Set by a too small buffer: the names appended later are not walked either.
    bool m_finished = false;
    // Directories already returned, lower-cased (the archive's names ignore case), without their
    // trailing '\\'.
    std::unordered_set<std::string> m_returned;
};

// The name list's members in block order (a private copy sorted by block index).
class TSREnumeratorBlockOrder : public TSREnumerator
{
public:
    using TSREnumerator::TSREnumerator;

    bool Reset() override;

protected:
    size_t EntryCount() const override;
    System_SFile::NameListEntry EntryAt(size_t index) const override;
    uint32_t LookupFlags() const override;

private:
    std::vector<System_SFile::NameListEntry> m_blocks;
};

} // namespace Kestrave::Tesral

// Opens an enumerator of the archive (a view: of its parent below the view's sub-path) below
// baseDirectory (null: the archive's root). The flags need SFILE_ENUM_FILES or
// SFILE_ENUM_DIRECTORIES (else error 87). False, with *enumerator null, when the enumerator
// cannot start (a directory archive's base that is no directory).
bool SFileOpenArchiveEnumerator(HSArchive archive, const char* baseDirectory, int32_t flags,
                                Kestrave::Tesral::Enumerator** enumerator);
int32_t SFileEnumeratorNext(Kestrave::Tesral::Enumerator* enumerator, char* out, int32_t size);
// Starts again below the directory (false for a directory archive's enumerator).
bool SFileEnumeratorRestart(Kestrave::Tesral::Enumerator* enumerator, const char* directory);
bool SFileCloseEnumerator(Kestrave::Tesral::Enumerator* enumerator);
