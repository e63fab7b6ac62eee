// Fuzz target of whole archives: the input is a storage file in a memory file, opened through its
// descriptor path with the open flags taken from its first byte, with repair and read retry off.
// With bit 0x10 of that byte the archive is first opened for writing, a member is added, the
// first listfile name rewritten in place and removed and the change committed, with an enumerator
// open across the change. The storage is also opened with 0x20 (its last archive) at a lower
// priority, so that the delta members of the first archive find their bases in a second one behind
// it; bit 0x20 of the first byte opens the first in raw delta mode. The archive is checked and its
// signature verified (with the built-in key and with the test key of the signed seeds), everything
// in it is enumerated in name and block order (and below its first directory through a view),
// "(patch_metadata)" is read, and every name of its listfile is opened, read whole and at 8
// ranges. Whatever the archive holds, nothing may crash, assert, hang or read outside a buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/Archive/Listfile.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/Enumerators/Enumerator.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Tesral/Signatures/SFileAuthenticate.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "System/Debug/ErrorStack.h"

namespace {

// The public half of the test key that signed the "-signed" seeds (little-endian).
const uint8_t kTestModulus[64] = {
    0xED, 0x75, 0xA9, 0xB2, 0x2F, 0xBF, 0xE2, 0xEB, 0xDD, 0xDE, 0x04, 0x48, 0xA4, 0xE4, 0xB8, 0x21,
    0x2E, 0xAF, 0xCF, 0x6C, 0x92, 0x7F, 0xA6, 0xD3, 0xE4, 0xC6, 0x74, 0xD4, 0x98, 0x33, 0x44, 0xF4,
    0x03, 0x30, 0x1A, 0xF0, 0xC4, 0xDD, 0x25, 0x7C, 0x65, 0x02, 0x51, 0xB0, 0x9C, 0x61, 0xCA, 0x95,
    0x11, 0x89, 0xC5, 0x93, 0x0E, 0x50, 0x8C, 0x60, 0x74, 0xA8, 0x5B, 0x24, 0xFF, 0x40, 0xBF, 0x9B,
};
const uint8_t kTestExponent[4] = {0x01, 0x00, 0x01, 0x00};

// The open flags a byte may choose: header at the start, last archive, new-format tables, tables
// at open.
uint32_t OpenFlags(uint8_t byte)
{
    uint32_t flags = 0;
    if (byte & 0x01)
        flags |= 0x8;
    if (byte & 0x02)
        flags |= 0x20;
    if (byte & 0x04)
        flags |= 0x400;
    if (byte & 0x08)
        flags |= 0x800;
    return flags;
}

void ReadMember(HSArchive archive, const char* name)
{
    HSFile file = nullptr;
    if (!SFileOpenFile(archive, name, 0, &file))
        return;
    const int64_t size = SFileGetFileSize(file);
    // Members the archive claims to be larger than this input could ever inflate to are read in
    // pieces; no buffer is sized by a claim.
    const uint32_t piece = 1 << 16;
    std::vector<uint8_t> buffer(piece);
    uint32_t got = 0;
    int64_t done = 0;
    while (done < size && done < (int64_t(64) << 20) &&
           SFileReadFile(file, buffer.data(), piece, &got) && got > 0)
        done += got;
    uint32_t state = uint32_t(size) * 2654435761u + 1;
    for (int i = 0; i < 8 && size > 0; ++i) {
        state = state * 1103515245u + 12345u;
        const int64_t offset = int64_t(state % uint64_t(size + 1));
        state = state * 1103515245u + 12345u;
        const uint32_t length = uint32_t(state % (piece + 1));
        std::vector<uint8_t> part(length);
        SFileSetFilePointer(file, offset, 0);
        got = 0;
        if (SFileReadFile(file, part.data(), length, &got))
            FUZZ_CHECK(got <= length);
    }
    SFileCloseFile(file);
}

// Drains an enumerator with a buffer of the given size; every name must end inside the buffer.
// The first directory returned, when one is wanted.
void Drain(Kestrave::Tesral::Enumerator* enumerator, int32_t size, std::string* firstDirectory)
{
    std::vector<char> buffer(static_cast<size_t>(size));
    for (int calls = 0;; ++calls) {
        FUZZ_CHECK(calls < 1000000);
        const int32_t result = SFileEnumeratorNext(enumerator, buffer.data(), size);
        FUZZ_CHECK(result >= 0 && result <= 6 && result != 5);
        if (result < 2 || result == 6)
            return;
        FUZZ_CHECK(memchr(buffer.data(), 0, buffer.size()) != nullptr);
        if (result == 3 && firstDirectory != nullptr && firstDirectory->empty())
            *firstDirectory = buffer.data();
    }
}

// Enumerates everything, in name order with a large buffer and in block order with a small one.
std::string EnumerateAll(HSArchive archive, int32_t smallSize)
{
    std::string firstDirectory;
    const int32_t everything = 0x1 | 0x2 | 0x4 | 0x8;
    Kestrave::Tesral::Enumerator* enumerator = nullptr;
    if (SFileOpenArchiveEnumerator(archive, nullptr, everything, &enumerator)) {
        Drain(enumerator, 1024, &firstDirectory);
        SFileCloseEnumerator(enumerator);
    }
    if (SFileOpenArchiveEnumerator(archive, nullptr, everything | 0x10, &enumerator)) {
        Drain(enumerator, smallSize, nullptr);
        SFileCloseEnumerator(enumerator);
    }
    return firstDirectory;
}

// Adds a member made of the input's bytes, rewrites the first listfile name in place with them,
// removes it and commits.
void ChangeArchive(const char* path, uint8_t byte, const uint8_t* data, size_t size)
{
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    if (!SFileOpenArchive(path, 0, OpenFlags(byte) | 0x10, &archive))
        return;
    const std::vector<uint8_t> member(data, data + std::min<size_t>(size, 20000));
    // The enumerator holds the name list while the new member is appended to it.
    Kestrave::Tesral::Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(archive, nullptr, 0x1 | 0x2 | 0x4 | 0x8, &enumerator))
        enumerator = nullptr;
    HSFile file = nullptr;
    if (SFileCreateFile(archive, "fuzz\\added.bin", int64_t(member.size()), 0x200, &file)) {
        if (!member.empty())
            SFileWriteFile(file, member.data(), uint32_t(member.size()));
        SFileCloseFile(file);
    }
    if (enumerator != nullptr) {
        Drain(enumerator, 1024, nullptr);
        SFileCloseEnumerator(enumerator);
    }
    System_SFile::Archive* object = System_Tesral::GetArchivePtr(archive, true);
    if (object != nullptr) {
        std::string first;
        System_SFile::AcquireListfile(object);
        if (object->m_listfile && !object->m_listfile->lines.empty())
            first = object->m_listfile->lines.front();
        System_SFile::ReleaseListfile(object);
        System_Tesral::RemoveInternalArchiveRef(object);
        if (!first.empty()) {
            // The first name is rewritten in place with the input's bytes, then removed.
            HSFile rewritten = nullptr;
            if (SFileOpenFile(archive, first.c_str(), 0x200, &rewritten)) {
                const int64_t room = std::max<int64_t>(SFileGetFileSize(rewritten), 0);
                const uint32_t length = uint32_t(std::min<int64_t>(room, int64_t(member.size())));
                if (length > 0)
                    SFileWriteFile(rewritten, member.data(), length);
                SFileCloseFile(rewritten);
            }
            SFileRemoveFile(archive, first.c_str(), 0);
        }
    }
    SFileCloseArchive(archive);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    SFileDisableRepair(true);
    SFileEnableReadRetry(false);
    const int fd = memfd_create("fuzz_tsr_archive", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    size_t written = 0;
    while (written < size - 1) {
        const ssize_t n = write(fd, data + 1 + written, size - 1 - written);
        FUZZ_CHECK(n > 0);
        written += size_t(n);
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (data[0] & 0x10)
        ChangeArchive(path, data[0], data + 1, size - 1);
    HSArchive lower = INVALID_ARCHIVE_HANDLE;
    if (!SFileOpenArchive(path, 0, OpenFlags(data[0]) | 0x20, &lower))
        lower = INVALID_ARCHIVE_HANDLE;
    const uint32_t rawDelta = (data[0] & 0x20) ? 0x2000 : 0;
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    if (SFileOpenArchive(path, 1, OpenFlags(data[0]) | rawDelta, &archive)) {
        SFileCheckArchive(archive);
        uint32_t authenticated = 0;
        SFileAuthenticateArchive(archive, &authenticated);
        SFileAuthenticateArchiveWithKey(archive, &authenticated, kTestModulus, sizeof kTestModulus,
                                        kTestExponent, sizeof kTestExponent, "");
        const std::string directory = EnumerateAll(archive, int32_t(1 + size % 40));
        HSArchive view = INVALID_ARCHIVE_HANDLE;
        if (!directory.empty() && SFileOpenArchiveView(archive, directory.c_str(), 0, &view)) {
            EnumerateAll(view, 16);
            SFileCloseArchive(view);
        }
        std::vector<uint8_t> metadata;
        SFileGetPatchMetadata(archive, &metadata);
        ReadMember(archive, "(patch_metadata)");
        System_SFile::Archive* object = System_Tesral::GetArchivePtr(archive, true);
        if (object != nullptr) {
            std::vector<std::string> names;
            System_SFile::AcquireListfile(object);
            if (object->m_listfile)
                for (const char* line : object->m_listfile->lines)
                    names.emplace_back(line);
            System_SFile::ReleaseListfile(object);
            System_Tesral::RemoveInternalArchiveRef(object);
            for (const std::string& name : names)
                if (!name.empty())
                    ReadMember(archive, name.c_str());
        }
        SFileCloseArchive(archive);
    }
    if (lower != INVALID_ARCHIVE_HANDLE)
        SFileCloseArchive(lower);
    close(fd);
    Kestrave::Debug::ErrorStackSetTop(nullptr);
    return 0;
}
