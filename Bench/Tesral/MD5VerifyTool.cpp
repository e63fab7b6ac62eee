// Tool of md5verify_vs_md5sum.sh:
//   make ARCHIVE RAW   writes an archive with 65536-byte raw chunks holding one stored 64 MiB
//                      member of noise (written by the library, its chunk MD5s behind it), and
//                      the member's bytes to RAW
//   read ARCHIVE       reads the member in 1 MiB reads through its chunk-MD5 layer; exit 0 when
//                      every byte came back
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Tesral/TesralGlobals.h"

namespace {

// The member size is a whole multiple of the read size (64 pieces of 1 MiB), which lets Make write
// full pieces without a shorter last one.
constexpr uint32_t kMemberSize = 64u << 20;
constexpr uint32_t kReadSize = 1u << 20;
constexpr int32_t kRawChunk = 65536;
constexpr char kName[] = "bench\\member.bin";

// The fixed seed gives the same bytes on every run. The loop fills whole 8-byte words and would
// leave a shorter tail zero, but 64 MiB divides by 8, so every byte is noise.
std::vector<uint8_t> Member()
{
    std::vector<uint8_t> member(kMemberSize);
    std::mt19937_64 random(0x5A);
    for (size_t at = 0; at + 8 <= member.size(); at += 8) {
        const uint64_t word = random();
        std::memcpy(member.data() + at, &word, 8);
    }
    return member;
}

int Make(const char* archivePath, const char* rawPath)
{
    const std::vector<uint8_t> member = Member();
    std::FILE* raw = std::fopen(rawPath, "wb");
    // fclose is part of the test because buffered bytes may reach the disk only there, so a full
    // disk can show up as late as the close.
    if (raw == nullptr || std::fwrite(member.data(), 1, member.size(), raw) != member.size() ||
        std::fclose(raw) != 0)
        return 1;
    // Clears away an archive from an earlier run; the result is ignored because having no such
    // file is fine.
    std::remove(archivePath);
    System_SFile::SFileArchiveOptions options;
    // The defaults go in first, so the two fields set below override them and the rest keep their
    // initial values.
    SFileInitArchiveOptions(&options);
    options.sectorsize = 4096;
    options.rawChunkSize = kRawChunk;
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    if (!SFileCreateArchive(archivePath, 0, 0, &archive, &options))
        return 1;
    HSFile file = nullptr;
    bool ok = SFileCreateFile(archive, kName, kMemberSize, 0, &file);
    // A failed create or write ends the loop at once, and the return below still closes the
    // archive because the close stands in front of the test of ok.
    for (uint32_t done = 0; ok && done < kMemberSize; done += kReadSize)
        ok = SFileWriteFile(file, member.data() + done, kReadSize);
    SFileCloseFile(file);
    return SFileCloseArchive(archive) && ok ? 0 : 1;
}

int Read(const char* archivePath)
{
    SFileDisableRepair(true);
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    if (!SFileOpenArchive(archivePath, 0, 0, &archive))
        return 1;
    HSFile file = nullptr;
    if (!SFileOpenFile(archive, kName, 0, &file)) {
        SFileCloseArchive(archive);
        return 1;
    }
    std::vector<uint8_t> buffer(kReadSize);
    uint64_t total = 0;
    uint32_t got = 0;
    // Stops on a failed read as well as on one that gives no bytes. Both look the same here, so
    // the total afterwards tells a complete read from one that ended early; the contents are not
    // compared.
    while (SFileReadFile(file, buffer.data(), kReadSize, &got) && got > 0)
        total += got;
    SFileCloseFile(file);
    SFileCloseArchive(archive);
    if (total != kMemberSize)
        std::fprintf(stderr, "read: %llu bytes\n", (unsigned long long)total);
    return total == kMemberSize ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "make") == 0)
        return Make(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "read") == 0)
        return Read(argv[2]);
    std::fprintf(stderr, "usage: %s make ARCHIVE RAW | read ARCHIVE\n", argv[0]);
    // Wrong arguments exit with 2, which a calling script can tell from 1, a make or read that
    // failed.
    return 2;
}
