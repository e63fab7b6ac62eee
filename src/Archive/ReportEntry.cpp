// The report's entry: whole, or with its file list shortened at a row mark; see ReportEntry.h.
#include "Archive/ReportEntry.h"

#include <algorithm>
#include <vector>

#include "Archive/RawDeflate.h"
#include "Archive/ZipArchive.h"
#include "Report/ReportLayout.h"
#include "System/File/File.h"

namespace Vellicor {
namespace {

// The page's share of the estimate that is aimed at below the room, so that the first try
// mostly fits; each try that does not fit lists this share of the rows before it.
constexpr double kAim = 0.95;
constexpr double kShrink = 0.8;

// The pieces of the page cut at mark `mark` (-1: before the first file table): the page up to
// there, the end of the open table, the note, and what follows the file tables.
std::vector<DeflatePiece> ShortenedPage(const ReportLayout& layout, long mark)
{
    std::vector<DeflatePiece> pieces;
    const bool inTable = mark >= 0;
    const int64_t cut =
        inTable ? layout.marks[static_cast<size_t>(mark)].offset : layout.filesStart;
    const uint64_t listed = inTable ? layout.marks[static_cast<size_t>(mark)].rowsBefore : 0;
    pieces.push_back({true, 0, cut, {}});
    pieces.push_back(
        {false, 0, 0, (inTable ? "</table>\n" : "") + ShortenedListNote(listed, layout.rows)});
    pieces.push_back({true, layout.filesEnd, layout.size - layout.filesEnd, {}});
    return pieces;
}

// The last mark at or before the offset; -1 when there is none.
long MarkAtOrBefore(const ReportLayout& layout, int64_t offset)
{
    const auto after = std::upper_bound(
        layout.marks.begin(), layout.marks.end(), offset,
        [](int64_t value, const ReportLayout::Mark& mark) { return value < mark.offset; });
    return static_cast<long>(after - layout.marks.begin()) - 1;
}

bool Describes(const ReportLayout& layout, int64_t size)
{
    return layout.known && layout.size == size && layout.filesStart >= 0 &&
           layout.filesStart <= layout.filesEnd && layout.filesEnd <= layout.size;
}

} // namespace

std::string ShortenedListNote(uint64_t listed, uint64_t rows)
{
    return "<p>The file list is shortened to fit the archive: " + std::to_string(listed) + " of " +
           std::to_string(rows) + " files are listed, " + std::to_string(rows - listed) +
           " are left out.</p>\n";
}

int AddReport(ZipArchive& zip, const char* path, const char* entryName, const ReportLayout& layout,
              int64_t reserve)
{
    std::string name;
    if (!zip.IsOpen() || path == nullptr || !MakeSafeEntryName(entryName, &name))
        return k_zipBadArguments;
    Kestrave::File::FileInfo info{};
    if (!Kestrave::File::GetPathInfo(path, &info) || info.type != Kestrave::File::kTypeFile)
        return k_zipUnreadable;
    // The bytes the deflated page may take.
    const int64_t room =
        zip.MaxSize() - zip.CommittedSize() -
        ZipArchive::EntryOverhead(name.size(), ZipArchive::IsZip64(zip.MaxSize(), info.size)) -
        reserve;
    if (room < 0)
        return k_zipFull;
    const size_t bound = static_cast<size_t>(room);

    RangeDeflater deflater;
    DeflatedData data;
    if (!deflater.DeflatePieces(path, {{true, 0, info.size, {}}}, bound, &data))
        return k_zipUnreadable;
    if (!data.over)
        return zip.AddDeflated(name, info, info.size, data);
    if (!Describes(layout, info.size) || layout.rows == 0)
        return k_zipFull;

    // The first try lists the rows that the page's ratio so far lets fit; each later one fewer.
    const double ratio =
        data.size > 0 ? static_cast<double>(data.length) / static_cast<double>(data.size) : 1.0;
    const int64_t around = layout.size - layout.filesEnd +
                           static_cast<int64_t>(ShortenedListNote(0, layout.rows).size());
    long mark = MarkAtOrBefore(
        layout, static_cast<int64_t>(static_cast<double>(room) * kAim / ratio) - around);
    for (;;) {
        if (!deflater.DeflatePieces(path, ShortenedPage(layout, mark), bound, &data))
            return k_zipUnreadable;
        if (!data.over) {
            Kestrave::File::FileInfo shortened = info;
            shortened.size = data.size;
            return zip.AddDeflated(name, shortened, data.size, data);
        }
        if (mark < 0)
            return k_zipFull;
        const int64_t listedBytes =
            layout.marks[static_cast<size_t>(mark)].offset - layout.filesStart;
        const long fewer = MarkAtOrBefore(
            layout,
            layout.filesStart + static_cast<int64_t>(static_cast<double>(listedBytes) * kShrink));
        mark = std::min(fewer, mark - 1);
    }
}

} // namespace Vellicor
