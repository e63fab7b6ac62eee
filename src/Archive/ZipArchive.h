// The collector's output archive: a ZIP file written through minizip and held under a maximum size
// by an estimate of the compressed size (a fixed ratio of compressed to input bytes). A file that
// does not fit whole keeps only its tail, stored under a ".part" name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <minizip/zip.h>

#include "Archive/CollectedFile.h"
#include "System/File/FileTypes.h"
#include "System/Time/Time.h"

namespace Vellicor {

// Results of ZipArchive::AddFile and ZipArchive::AddBuffer.
enum ZipResult
{
    k_zipStored = 0,       // the entry was written
    k_zipUnreadable = 1,   // the file's information cannot be read or the file cannot be opened
    k_zipFull = 2,         // not even the smallest tail fits under the maximum size
    k_zipBadArguments = 3, // null or unsafe entry name, null path or data, or the archive closed
};

class ZipArchive
{
public:
    // The assumed compressed size per input byte.
    static constexpr double k_defaultRatio = 0.2;
    // A tail is never halved below this many bytes.
    static constexpr int64_t k_smallestCount = 0x8000;
    // Caps at or above this size write their entries with 64-bit sizes.
    static constexpr int64_t k_zip64Threshold = 0xFFFFFFFFll;

    // Creates (or truncates) the archive; an empty pointer when minizip cannot create it.
    static std::shared_ptr<ZipArchive> Create(const char* fileName);

    ZipArchive(const char* fileName, zipFile zip);
    // Closes the archive as Close does.
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    void SetMaxSize(int64_t maxSize);
    int64_t MaxSize() const { return m_maxSize; }
    const std::string& Name() const { return m_name; }
    bool IsOpen() const { return m_zip != nullptr; }

    // Stores at most the last `limit` bytes of the file under the entry name, halving the count
    // until the estimate fits; a file stored in part gets the name "<stem>.part<extension>". The
    // entry carries the file's modification time. Returns a ZipResult.
    // With `known` (the walk's information of the file) the file is not asked about again.
    int AddFile(const char* path, const char* entryName, int64_t limit,
                const Kestrave::File::FileInfo* known = nullptr);
    // Stores the bytes (length 0: the data's NUL-terminated length) with the current local time;
    // no size check. Returns a ZipResult.
    int AddBuffer(const char* data, const char* entryName, size_t length);
    // Writes the central directory and closes the file; nothing once closed.
    void Close();

    // The size of the file at the path, 0 when it cannot be read.
    static int64_t GetFileSize(const char* path);
    // minizip's entry time from a calendar; years outside the range of ZIP times (1980 to 2107)
    // are held at its ends.
    static zip_fileinfo ToZipTime(const Kestrave::Time::Calendar& calendar);

private:
    // The bytes of the archive file on disk so far: from the stream that Create opened, else
    // from the file's information.
    int64_t CurrentSize() const;

    std::string m_name;
    zipFile m_zip;
    std::unique_ptr<ZipOutput> m_output; // set by Create
    double m_ratio;
    int64_t m_maxSize;
};

// The entry name as stored: separators turned into '/' (1024 bytes). False for a name that is
// empty, absolute, or has an empty, "." or ".." component, which could land outside the folder
// the archive is extracted into.
bool MakeSafeEntryName(const char* entryName, std::string* out);

// "%.*s.part%s": the name up to its extension, ".part", then the extension.
std::string MakePartName(const std::string& entryName);

} // namespace Vellicor
