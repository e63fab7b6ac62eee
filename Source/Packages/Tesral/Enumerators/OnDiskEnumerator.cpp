// The enumerator of a directory archive: the folder below the base is listed (links are listed as
// files, never followed), files first, then each pending directory, listed in turn when the walk
// is recursive.
#include <algorithm>

#include "Packages/Tesral/Enumerators/Enumerator.h"
#include "System/File/File.h"

namespace Kestrave::Tesral {

namespace {

struct Listing
{
    std::deque<std::string>* files;
    std::deque<std::string>* directories;
    bool addedDirectories;
};

bool AddEntry(Kestrave::File::DirEntry* entry)
{
    auto* listing = static_cast<Listing*>(entry->param);
    std::string path = entry->directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += entry->name;
    if (entry->isDirectory) {
        listing->directories->push_back(std::move(path));
        listing->addedDirectories = true;
    } else {
        listing->files->push_back(std::move(path));
    }
    return true;
}

} // namespace

bool OnDiskEnumerator::List(const std::string& folder, bool* addedDirectories)
{
    Listing listing{&m_files, &m_directories, false};
    const bool ok = Kestrave::File::ProcessDirFast(folder.c_str(), &listing, &AddEntry, true);
    *addedDirectories = listing.addedDirectories;
    return ok;
}

bool OnDiskEnumerator::Reset()
{
    m_files.clear();
    m_directories.clear();
    // The base keeps the archive's '\\' separators; the disk takes '/' (of the same length, so
    // the names listed still start after the base's length).
    std::string folder = m_baseDirectory;
    std::replace(folder.begin(), folder.end(), '\\', '/');
    if (Kestrave::File::GetFileType(folder.c_str()) != Kestrave::File::kTypeDirectory)
        return false;
    bool added = false;
    return List(folder, &added);
}

bool OnDiskEnumerator::Restart(const char*)
{
    return false;
}

int32_t OnDiskEnumerator::TooSmall()
{
    m_files.clear();
    m_directories.clear();
    return SFILE_ENUM_BUFFER_TOO_SMALL;
}

namespace {

// The relative part of a pending path with '\\' separators.
void ToArchiveSeparators(char* text)
{
    for (; *text != '\0'; ++text)
        if (*text == '/')
            *text = '\\';
}

} // namespace

int32_t OnDiskEnumerator::Next(char* out, int32_t size)
{
    for (;;) {
        while (!m_files.empty()) {
            const std::string path = std::move(m_files.front());
            m_files.pop_front();
            if (!Wants(SFILE_ENUM_FILES))
                continue;
            if (!CopyRelative(path.c_str(), path.size(), out, size))
                return TooSmall();
            ToArchiveSeparators(out);
            return SFILE_ENUM_FILE;
        }
        if (m_directories.empty())
            return SFILE_ENUM_END;
        const std::string path = m_directories.front();
        bool added = false;
        if (Wants(SFILE_ENUM_RECURSIVE))
            List(path + '/', &added);
        if (Wants(SFILE_ENUM_DIRECTORIES)) {
            if (!CopyRelative(path.c_str(), path.size(), out, size))
                return TooSmall();
            ToArchiveSeparators(out);
        }
        m_directories.pop_front();
        if (added)
            std::sort(m_directories.begin(), m_directories.end());
        if (Wants(SFILE_ENUM_DIRECTORIES))
            return SFILE_ENUM_DIRECTORY;
    }
}

} // namespace Kestrave::Tesral
