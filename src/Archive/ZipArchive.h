// The collector's output archive: a ZIP file written through minizip and held under a maximum size
// by an estimate of the compressed size (a fixed ratio of compressed to input bytes). A file that
// does not fit whole keeps only its tail, stored under a ".part" name. Entries are deflated by
// minizip itself (AddFile) or arrive already deflated (AddDeflated); both give the same bytes.
// Every write into the archive is checked: a failed one answers k_zipWriteFailed, and Failure()
// then says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <minizip/zip.h>

#include "Archive/ZipOutput.h"
#include "System/File/FileTypes.h"
#include "System/Time/Time.h"

namespace Vellicor {

struct DeflatedData;
class RangeDeflater;

// Results of ZipArchive::AddFile and ZipArchive::AddBuffer.
enum ZipResult
{
    k_zipStored = 0,       // the entry was written
    k_zipUnreadable = 1,   // the file's information cannot be read or the file cannot be opened
    k_zipFull = 2,         // not even the smallest tail fits under the maximum size
    k_zipBadArguments = 3, // null or unsafe entry name, null path or data, or the archive closed
    k_zipWriteFailed = 4,  // writing into the archive failed; the archive is unusable
};

class ZipArchive
{
public:
    // The assumed compressed size per input byte.
    static constexpr double k_defaultRatio = 0.2;
    // The bytes ".part" adds to a name.
    static constexpr size_t k_partLength = 5;
    // A tail is never halved below this many bytes.
    static constexpr int64_t k_smallestCount = 0x8000;
    // Sizes at or above this need 64-bit fields; caps at or above it are estimated with them.
    static constexpr int64_t k_zip64Threshold = 0xFFFFFFFFll;

    // Creates (or truncates) the archive; an empty pointer when minizip cannot create it. With a
    // descriptor (of the empty file, created for reading and writing by the caller) the archive
    // is written into that file, and the archive closes the descriptor.
    static std::shared_ptr<ZipArchive> Create(const char* fileName, int descriptor = -1);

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
    // Writes the central directory and closes the file; true once closed. False (with the reason
    // in Failure() and on the error stack) when that write or the close failed; the handle is
    // released either way.
    bool Close();

    // The bytes of an entry besides its data: its local header and its central-directory record,
    // each with the stored name (of `nameLength` bytes) and, for 64-bit entries, its extra field.
    static int64_t EntryOverhead(size_t nameLength, bool zip64);
    // The end records, the 64-bit ones counted whether they are needed or not.
    static constexpr int64_t k_endRecordsSize = 22 + 56 + 20;
    // Whether the estimate counts an entry of `count` bytes under the maximum with 64-bit fields
    // (its sizes, or its offset in an archive past 4 GiB). The headers themselves carry them only
    // where the entry's sizes need them.
    static bool IsZip64(int64_t maxSize, int64_t count);
    // The size the archive has once closed if nothing more is added: the bytes on disk, the
    // directory records of the entries so far and the end records.
    int64_t CommittedSize() const;

    // The size estimate of AddFile for a file of `size` bytes stored under a name of `nameLength`
    // bytes (before any ".part"): the count to store in *count and k_zipStored, or k_zipFull when
    // not even the smallest tail fits. An entry of n bytes fits while the committed size, the
    // entry's overhead and ratio * n stay within the maximum.
    static int ChooseCount(int64_t size, int64_t limit, int64_t maxSize, double ratio,
                           int64_t committed, size_t nameLength, int64_t* count);
    // Whether an entry of `count` of the file's `size` bytes that deflated to `deflated` bytes
    // keeps the closed archive within the maximum. When it does not, the count is halved (down to
    // the smallest) and the range deflated again: the estimate alone cannot tell how well a file
    // compresses.
    bool Fits(int64_t count, int64_t size, size_t nameLength, size_t deflated) const;
    double Ratio() const { return m_ratio; }
    // Stores an entry deflated elsewhere: `safeName` as MakeSafeEntryName gives it, the file's
    // information, the count the estimate chose, and the deflated bytes of what was read. The
    // entry is the one AddFile writes for the same file. Returns a ZipResult.
    int AddDeflated(const std::string& safeName, const Kestrave::File::FileInfo& info,
                    int64_t count, const DeflatedData& data);
    // The bytes of the archive file on disk so far: from the output that Create opened, else
    // from the file's information.
    int64_t CurrentSize() const;
    // The reason (strerror text) of the first k_zipWriteFailed or failed Close; "" before one.
    const std::string& Failure() const { return m_failure; }

    // The size of the file at the path, 0 when it cannot be read.
    static int64_t GetFileSize(const char* path);
    // minizip's entry time from a calendar; years outside the range of ZIP times (1980 to 2107)
    // are held at its ends.
    static zip_fileinfo ToZipTime(const Kestrave::Time::Calendar& calendar);

private:
    // Opens the entry for the file, raw when the data comes deflated (else minizip deflates the
    // `count` bytes written, an entry made in memory); false with the reason noted.
    bool OpenEntry(const std::string& name, const Kestrave::File::FileInfo& info, int64_t count,
                   const DeflatedData* deflated);
    // minizip's open of an entry made on Unix, with the 64-bit sizes field when `zip64`.
    bool OpenNewEntry(const std::string& name, const zip_fileinfo& zipTime, bool raw, bool zip64);
    // Counts an entry written: its directory record is still to come.
    void NoteEntry(size_t nameLength, bool zip64);
    // Writes the bytes into the open entry; false with the reason noted.
    bool WriteEntry(const void* data, size_t length);
    // Notes the reason of a failed minizip call from errno (captured by the caller).
    void NoteFailure(const char* what, int error);

    std::string m_name;
    zipFile m_zip;
    std::unique_ptr<ZipOutput> m_output; // set by Create
    double m_ratio;
    int64_t m_maxSize;
    std::string m_failure;
    uint64_t m_entries = 0;                    // entries opened so far
    int64_t m_directoryBytes = 0;              // their directory records
    std::unique_ptr<RangeDeflater> m_deflater; // AddFile's, made on first use
};

// The entry name as stored: separators turned into '/' (1024 bytes). False for a name that is
// empty, absolute, or has an empty, "." or ".." component, which could land outside the folder
// the archive is extracted into.
bool MakeSafeEntryName(const char* entryName, std::string* out);

// "%.*s.part%s": the name up to its extension, ".part", then the extension; the last name's stem
// (or extension) shortened at its end, by whole characters, where it would grow past 255 bytes.
std::string MakePartName(const std::string& entryName);

// The name stored for a file of `size` bytes of which the last `count` are kept: the name itself
// for the whole file, else its ".part" name.
std::string StoredEntryName(const std::string& safeName, int64_t count, int64_t size);

} // namespace Vellicor
