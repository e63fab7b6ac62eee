// Size-capped ZIP writer over minizip: creation, the size estimate with its halving, tail copies
// under ".part" names, entries deflated elsewhere, in-memory entries and closing.
#include "ZipArchive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <zlib.h>

#include "RawDeflate.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"
#include "XmlText.h"

namespace Vellicor {
namespace {

constexpr int kMethodDeflate = 8;
constexpr int kDefaultLevel = -1; // zlib's default compression level
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;
constexpr int kStrategy = 0;
constexpr unsigned long kFlagUtf8Names = 0x800;
// minizip takes at most this many bytes per write.
constexpr size_t kLargestWrite = 1u << 30;
// Entries say they were made on Unix (the high byte), by a writer of ZIP 2.0 or, for entries with
// 64-bit sizes, 4.5: readers then take the names as they are stored and the modes from the
// external attributes.
constexpr int kMadeByUnix = 3 << 8;
constexpr int kVersion = 20;
constexpr int kVersionZip64 = 45;
// The mode given to entries made in memory: readable and writable by their owner alone, as the
// run's own files are.
constexpr uint32_t kMemoryEntryMode = 0600;

// The entry's local time: the instant's own offset from UTC (summer time or not) applied.
zip_fileinfo ZipTimeOf(Kestrave::Time::Timestamp time)
{
    Kestrave::Time::Calendar calendar{};
    Kestrave::Time::ToCalendar(Kestrave::Time::LocalTimeOf(time), &calendar);
    return ZipArchive::ToZipTime(calendar);
}

// A regular file of the permission bits, in the high half of the external attributes.
unsigned long UnixAttributes(uint32_t permissions)
{
    return static_cast<unsigned long>(S_IFREG | (permissions & 0777)) << 16;
}

// Whether an entry of these sizes needs the 64-bit sizes field: only then does it carry one.
bool NeedsZip64(uint64_t size, uint64_t deflated)
{
    return size >= ZipArchive::k_zip64Threshold || deflated >= ZipArchive::k_zip64Threshold;
}

} // namespace

std::shared_ptr<ZipArchive> ZipArchive::Create(const char* fileName, int descriptor)
{
    auto output = std::make_unique<ZipOutput>();
    if (descriptor >= 0)
        output->Adopt(descriptor);
    if (fileName == nullptr || fileName[0] == '\0')
        return {};
    zipFile zip = OpenZipOutput(fileName, output.get());
    if (zip == nullptr)
        return {};
    auto archive = std::make_shared<ZipArchive>(fileName, zip);
    archive->m_output = std::move(output);
    return archive;
}

int64_t ZipArchive::CurrentSize() const
{
    return m_output ? WrittenSize(*m_output) : GetFileSize(m_name.c_str());
}

ZipArchive::ZipArchive(const char* fileName, zipFile zip)
    : m_name(fileName ? fileName : ""), m_zip(zip), m_ratio(k_defaultRatio), m_maxSize(INT64_MAX)
{}

ZipArchive::~ZipArchive()
{
    Close();
}

void ZipArchive::SetMaxSize(int64_t maxSize)
{
    m_maxSize = maxSize;
}

bool ZipArchive::Close()
{
    if (m_zip == nullptr)
        return true;
    if (m_output)
        m_output->ExpectDirectory(m_entries, kMadeByUnix >> 8);
    errno = 0;
    const int closed = zipClose(m_zip, nullptr);
    const int error = errno;
    m_zip = nullptr;
    if (closed != ZIP_OK) {
        NoteFailure("close", error);
        return false;
    }
    return true;
}

void ZipArchive::NoteFailure(const char* what, int error)
{
    const std::string reason = error != 0 ? std::strerror(error) : "write error";
    // The first failure is the one that explains the rest.
    if (m_failure.empty())
        m_failure = reason;
    const std::string text = std::string("zip ") + what + " " + m_name + ": " + reason;
    Kestrave::Debug::PushError(error, text.c_str(), Kestrave::File::kErrorCategory);
}

int64_t ZipArchive::EntryOverhead(size_t nameLength, bool zip64)
{
    // Local header 30 bytes and a 20-byte 64-bit extra; directory record 46 bytes and an extra of
    // at most 28.
    const int64_t name = static_cast<int64_t>(nameLength);
    return 30 + name + 46 + name + (zip64 ? 20 + 28 : 0);
}

bool ZipArchive::IsZip64(int64_t maxSize, int64_t count)
{
    return maxSize >= k_zip64Threshold || count >= k_zip64Threshold;
}

int64_t ZipArchive::CommittedSize() const
{
    return CurrentSize() + m_directoryBytes + k_endRecordsSize;
}

int ZipArchive::ChooseCount(int64_t size, int64_t limit, int64_t maxSize, double ratio,
                            int64_t committed, size_t nameLength, int64_t* count)
{
    int64_t n = std::max<int64_t>(0, std::min(limit, size));
    const auto overhead = [&](int64_t n) {
        return EntryOverhead(nameLength + (n != size ? k_partLength : 0), IsZip64(maxSize, n));
    };
    while (static_cast<double>(maxSize) <
           static_cast<double>(n) * ratio + static_cast<double>(committed + overhead(n))) {
        if (n < k_smallestCount)
            return k_zipFull;
        n /= 2;
    }
    *count = n;
    return k_zipStored;
}

bool ZipArchive::Fits(int64_t count, int64_t size, size_t nameLength, size_t deflated) const
{
    const size_t stored = nameLength + (count != size ? k_partLength : 0);
    return CommittedSize() + EntryOverhead(stored, IsZip64(m_maxSize, count)) +
               static_cast<int64_t>(deflated) <=
           m_maxSize;
}

void ZipArchive::NoteEntry(size_t nameLength, bool zip64)
{
    ++m_entries;
    m_directoryBytes += 46 + static_cast<int64_t>(nameLength) + (zip64 ? 28 : 0);
}

bool ZipArchive::OpenEntry(const std::string& name, const Kestrave::File::FileInfo& info,
                           int64_t count, const DeflatedData* deflated)
{
    zip_fileinfo zipTime = ZipTimeOf(info.modificationTime);
    // minizip marks text found by its own compressor when it closes the entry; for data deflated
    // here the mark is given up front.
    const bool raw = deflated != nullptr;
    if (raw && deflated->text)
        zipTime.internal_fa = 1;
    zipTime.external_fa = UnixAttributes(raw ? deflated->permissions : kMemoryEntryMode);
    // Data deflated here has its sizes known; minizip's own deflating may grow the data by its
    // block headers at most.
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(count, 0));
    const bool zip64 = NeedsZip64(size, raw ? deflated->length : compressBound(size));
    if (!OpenNewEntry(name, zipTime, raw, zip64))
        return false;
    // The directory is counted as the estimate counts it: 64-bit fields for every entry under a
    // cap that allows them (a record past 4 GiB takes its offset in one).
    NoteEntry(name.size(), IsZip64(m_maxSize, count));
    return true;
}

bool ZipArchive::OpenNewEntry(const std::string& name, const zip_fileinfo& zipTime, bool raw,
                              bool zip64)
{
    // Names that are not UTF-8 are stored as their bytes, without the mark.
    const unsigned long flags = IsValidUtf8(name.data(), name.size()) ? kFlagUtf8Names : 0;
    const int madeBy = kMadeByUnix | (zip64 ? kVersionZip64 : kVersion);
    errno = 0;
    const int opened = zipOpenNewFileInZip4_64(
        m_zip, name.c_str(), &zipTime, nullptr, 0, nullptr, 0, nullptr, kMethodDeflate,
        kDefaultLevel, raw ? 1 : 0, kWindowBits, kMemLevel, kStrategy, nullptr, 0,
        static_cast<uLong>(madeBy), flags, zip64 ? 1 : 0);
    if (opened != ZIP_OK) {
        NoteFailure("write", errno);
        return false;
    }
    return true;
}

bool ZipArchive::WriteEntry(const void* data, size_t length)
{
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const unsigned chunk = static_cast<unsigned>(std::min(length, kLargestWrite));
        errno = 0;
        if (zipWriteInFileInZip(m_zip, bytes, chunk) != ZIP_OK) {
            NoteFailure("write", errno);
            return false;
        }
        bytes += chunk;
        length -= chunk;
    }
    return true;
}

int64_t ZipArchive::GetFileSize(const char* path)
{
    Kestrave::File::FileInfo info{};
    if (!Kestrave::File::GetPathInfo(path, &info))
        return 0;
    return info.size;
}

zip_fileinfo ZipArchive::ToZipTime(const Kestrave::Time::Calendar& calendar)
{
    zip_fileinfo info{};
    if (calendar.year < 1980) {
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mday = 1;
    } else if (calendar.year > 2107) {
        info.tmz_date.tm_year = 2107;
        info.tmz_date.tm_mon = 11;
        info.tmz_date.tm_mday = 31;
        info.tmz_date.tm_hour = 23;
        info.tmz_date.tm_min = 59;
        info.tmz_date.tm_sec = 58;
    } else {
        info.tmz_date.tm_sec = static_cast<uInt>(calendar.second);
        info.tmz_date.tm_min = static_cast<uInt>(calendar.minute);
        info.tmz_date.tm_hour = static_cast<uInt>(calendar.hour);
        info.tmz_date.tm_mday = static_cast<uInt>(calendar.day);
        info.tmz_date.tm_mon = static_cast<uInt>(calendar.month - 1);
        info.tmz_date.tm_year = static_cast<uInt>(calendar.year);
    }
    info.dosDate = 0;
    info.internal_fa = 0;
    info.external_fa = 0;
    return info;
}

int ZipArchive::AddFile(const char* path, const char* entryName, int64_t limit,
                        const Kestrave::File::FileInfo* known)
{
    std::string name;
    if (m_zip == nullptr || path == nullptr || !MakeSafeEntryName(entryName, &name))
        return k_zipBadArguments;

    Kestrave::File::FileInfo info{};
    if (known != nullptr)
        info = *known;
    else if (!Kestrave::File::GetPathInfo(path, &info))
        return k_zipUnreadable;
    if (info.type != Kestrave::File::kTypeFile)
        return k_zipUnreadable;

    int64_t count = 0;
    if (ChooseCount(info.size, limit, m_maxSize, m_ratio, CommittedSize(), name.size(), &count) ==
        k_zipFull)
        return k_zipFull;

    // Deflated into memory first, so that what the entry really takes is known before it is
    // written; the same bytes as minizip's own deflating would give.
    if (!m_deflater)
        m_deflater = std::make_unique<RangeDeflater>();
    DeflatedData data;
    for (;;) {
        const int64_t offset = count != info.size ? info.size - count : 0;
        if (!m_deflater->Deflate(path, offset, count, &data))
            return k_zipUnreadable;
        if (Fits(count, info.size, name.size(), data.length))
            break;
        if (count < k_smallestCount)
            return k_zipFull;
        count /= 2;
    }
    return AddDeflated(name, info, count, data);
}

int ZipArchive::AddDeflated(const std::string& safeName, const Kestrave::File::FileInfo& info,
                            int64_t count, const DeflatedData& data)
{
    if (m_zip == nullptr || safeName.empty())
        return k_zipBadArguments;
    if (!OpenEntry(StoredEntryName(safeName, count, info.size), info, count, &data))
        return k_zipWriteFailed;
    bool written = WriteEntry(data.bytes.get(), data.length);
    errno = 0;
    if (zipCloseFileInZipRaw64(m_zip, static_cast<ZPOS64_T>(data.size), data.crc) != ZIP_OK &&
        written) {
        NoteFailure("write", errno);
        written = false;
    }
    return written ? k_zipStored : k_zipWriteFailed;
}

int ZipArchive::AddBuffer(const char* data, const char* entryName, size_t length)
{
    std::string name;
    if (m_zip == nullptr || data == nullptr || !MakeSafeEntryName(entryName, &name))
        return k_zipBadArguments;
    if (length == 0)
        length = std::strlen(data);

    Kestrave::File::FileInfo info{};
    info.modificationTime = Kestrave::Time::Now();
    if (!OpenEntry(name, info, static_cast<int64_t>(std::min<size_t>(length, INT64_MAX)), nullptr))
        return k_zipWriteFailed;
    bool written = WriteEntry(data, length);
    errno = 0;
    if (zipCloseFileInZip(m_zip) != ZIP_OK && written) {
        NoteFailure("write", errno);
        written = false;
    }
    return written ? k_zipStored : k_zipWriteFailed;
}

} // namespace Vellicor
