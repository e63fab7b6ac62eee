// Size-capped ZIP writer over minizip: creation, the size estimate with its halving, tail copies
// under ".part" names, in-memory entries and closing.
#include "ZipArchive.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "System/File/File.h"

namespace Vellicor {
namespace {

constexpr int kMethodDeflate = 8;
constexpr int kDefaultLevel = -1; // zlib's default compression level
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;
constexpr int kStrategy = 0;
constexpr unsigned long kFlagUtf8Names = 0x800;
constexpr int32_t kCopyBlock = 1024;

zip_fileinfo CurrentZipTime()
{
    Kestrave::Time::Calendar calendar{};
    Kestrave::Time::ToCalendar(Kestrave::Time::UTCToLocal(Kestrave::Time::Now()), &calendar);
    return ZipArchive::ToZipTime(calendar);
}

} // namespace

std::shared_ptr<ZipArchive> ZipArchive::Create(const char* fileName)
{
    if (fileName == nullptr || fileName[0] == '\0')
        return {};
    auto output = std::make_unique<ZipOutput>();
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

void ZipArchive::Close()
{
    if (m_zip == nullptr)
        return;
    zipClose(m_zip, nullptr);
    m_zip = nullptr;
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

    // The estimate: an entry of n bytes fits while current size + ratio * n <= maximum.
    int64_t count = std::max<int64_t>(0, std::min(limit, info.size));
    const int64_t current = CurrentSize();
    while (static_cast<double>(m_maxSize) <
           static_cast<double>(count) * m_ratio + static_cast<double>(current)) {
        if (count < k_smallestCount)
            return k_zipFull;
        count /= 2;
    }

    CollectedFile file;
    if (!file.Open(path))
        return k_zipUnreadable;

    int64_t offset = 0;
    if (count != info.size) {
        offset = info.size - count;
        name = MakePartName(name);
    }

    Kestrave::Time::Calendar calendar{};
    Kestrave::Time::ToCalendar(Kestrave::Time::UTCToLocal(info.modificationTime), &calendar);
    const zip_fileinfo zipTime = ToZipTime(calendar);
    const bool zip64 = m_maxSize >= k_zip64Threshold || count >= k_zip64Threshold;
    const int opened =
        zip64 ? zipOpenNewFileInZip4_64(m_zip, name.c_str(), &zipTime, nullptr, 0, nullptr, 0,
                                        nullptr, kMethodDeflate, kDefaultLevel, 0, kWindowBits,
                                        kMemLevel, kStrategy, nullptr, 0, 0, kFlagUtf8Names, 1)
              : zipOpenNewFileInZip4(m_zip, name.c_str(), &zipTime, nullptr, 0, nullptr, 0, nullptr,
                                     kMethodDeflate, kDefaultLevel, 0, kWindowBits, kMemLevel,
                                     kStrategy, nullptr, 0, 0, kFlagUtf8Names);
    if (opened != ZIP_OK)
        return k_zipUnreadable;

    // Copies exactly the bytes the estimate allowed, also when the file has grown since its size
    // was read; a file that shrank meanwhile gives a shorter entry.
    char buffer[kCopyBlock];
    int32_t request = kCopyBlock;
    int64_t remaining = count;
    while (remaining > 0) {
        int32_t got = static_cast<int32_t>(std::min<int64_t>(request, remaining));
        if (!file.ReadAt(buffer, offset, &got) || got <= 0)
            break;
        if (zipWriteInFileInZip(m_zip, buffer, static_cast<unsigned>(got)) != ZIP_OK)
            break;
        offset += got;
        remaining -= got;
        request = got;
    }

    zipCloseFileInZip(m_zip);
    return k_zipStored;
}

int ZipArchive::AddBuffer(const char* data, const char* entryName, size_t length)
{
    std::string name;
    if (m_zip == nullptr || data == nullptr || !MakeSafeEntryName(entryName, &name))
        return k_zipBadArguments;
    if (length == 0)
        length = std::strlen(data);

    const zip_fileinfo zipTime = CurrentZipTime();
    const bool zip64 =
        m_maxSize >= k_zip64Threshold || length >= static_cast<uint64_t>(k_zip64Threshold);
    const int opened =
        zip64 ? zipOpenNewFileInZip64(m_zip, name.c_str(), &zipTime, nullptr, 0, nullptr, 0,
                                      nullptr, kMethodDeflate, kDefaultLevel, 1)
              : zipOpenNewFileInZip(m_zip, name.c_str(), &zipTime, nullptr, 0, nullptr, 0, nullptr,
                                    kMethodDeflate, kDefaultLevel);
    if (opened != ZIP_OK)
        return k_zipUnreadable;
    while (length > 0) {
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(length, 1u << 30));
        if (zipWriteInFileInZip(m_zip, data, chunk) != ZIP_OK)
            break;
        data += chunk;
        length -= chunk;
    }
    zipCloseFileInZip(m_zip);
    return k_zipStored;
}

} // namespace Vellicor
