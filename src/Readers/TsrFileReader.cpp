// The archive-file reader: TSR archives and the strategy game's data files, listed with the game
// version, the logical size and the share of locally present chunks of a partially present file.
#include <bit>
#include <cstdint>

#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "Readers/FileReaders.h"
#include "Readers/ReaderCells.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vellicor {
namespace {

struct ArchiveFileFacts
{
    int32_t gameVersion = -1;
    long long logicalSize = -1;
    double percentLocal = -1.0;
};

// The set bits among the map's first BitCount bits. Bits past the chunk count in the last byte mean
// nothing (a map made all present has them set), so they are not counted.
int64_t PresentChunks(const Kestrave::Util::BitField& map)
{
    const int32_t bits = map.BitCount();
    const uint8_t* data = map.Data();
    if (bits <= 0 || data == nullptr)
        return 0;
    int64_t count = 0;
    for (int32_t i = 0; i < bits / 8; ++i)
        count += std::popcount(data[i]);
    if (const int32_t tail = bits % 8)
        count += std::popcount(uint8_t(data[bits / 8] & ((1u << tail) - 1)));
    return count;
}

// The row values of one file. The file is only read: opened with share-read, never locked, closed
// and its map freed through the factory on every path.
ArchiveFileFacts ReadArchiveFileFacts(const char* path)
{
    ArchiveFileFacts facts;
    Kestrave::File::StreamRecord* stream = nullptr;
    const uint32_t mode = Kestrave::File::Perm::read | Kestrave::File::Share::read |
                          Kestrave::File::Mode::openExisting;
    if (!Kestrave::File::Open(path, mode, &stream))
        return facts;

    Kestrave::Util::BitField* map = nullptr;
    int32_t chunkSize = 0;
    int64_t logicalSize = 0;
    int32_t fileVersion = 0;
    if (Kestrave::Storage::ReadPartialFileInfo(stream, &map, &chunkSize, &logicalSize,
                                               &fileVersion)) {
        facts.gameVersion = fileVersion;
        facts.logicalSize = logicalSize;
        if (map != nullptr && map->BitCount() > 0)
            facts.percentLocal = double(PresentChunks(*map)) * 100.0 / double(map->BitCount());
    } else {
        facts.logicalSize = -2;
        Kestrave::File::FileInfo info{};
        if (Kestrave::File::GetFileInfo(stream, &info))
            facts.logicalSize = info.size;
    }
    if (map != nullptr) {
        if (Kestrave::Storage::IBitfieldFactory* factory = Kestrave::Storage::GetBitfieldFactory())
            factory->Free(map);
    }
    Kestrave::File::Close(stream);
    return facts;
}

} // namespace

FileReaderTsrFile::FileReaderTsrFile(MessageReporter& reporter, const char* label)
    : FileReaderBase(reporter, label,
                     R"re(.*\.(tsr|ax2assets|ax2data|ax2maps|ax2mod|ax2archive)$)re", 1)
{}

void FileReaderTsrFile::ParseTimestamp(Kestrave::Time::Timestamp*, std::string*) {}

void FileReaderTsrFile::WriteRow(unsigned number, const std::string& text, bool heading)
{
    SendReport("<tr>");
    SendReport(System_Readers::FirstCell(number, text, heading).c_str());
    if (heading) {
        SendReport("<td>Game Version</td><td>Logical Size</td><td>Percent Local</td>");
    } else {
        const ArchiveFileFacts facts = ReadArchiveFileFacts(text.c_str());
        char cell[1024];
        Kestrave::String::Format(cell, "<td>%d</td><td>%lld</td><td>%.2f</td>", facts.gameVersion,
                                 facts.logicalSize, facts.percentLocal);
        SendReport(cell);
    }
    SendReport("</tr>\n");
}

} // namespace Vellicor
