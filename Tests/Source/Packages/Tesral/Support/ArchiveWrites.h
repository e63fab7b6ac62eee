// Test-side helpers of the suites that write archives: a member added whole, a small committed
// archive, a member read whole, a file's bytes read and written.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "MemberFixtures.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"

namespace TesralTest {

// Creates the member and writes its bytes in one write; false when either fails.
inline bool AddMember(HSArchive handle, const std::string& name, const std::vector<uint8_t>& data,
                      uint32_t flags)
{
    HSFile file = nullptr;
    if (!SFileCreateFile(handle, name.c_str(), int64_t(data.size()), flags, &file))
        return false;
    const bool ok = data.empty() || SFileWriteFile(file, data.data(), uint32_t(data.size()));
    SFileCloseFile(file);
    return ok;
}

// A committed archive at the path of two members: "one.txt" (7,000 compressible bytes of seed 1,
// compressed) and "two.bin" (3,000 noise bytes of seed 2, stored); its path.
inline std::string MakeTwoMemberArchive(const std::string& path)
{
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
    EXPECT_TRUE(AddMember(handle, "one.txt", CompressibleBytes(7000, 1),
                          Kestrave::Tesral::TSR_COMPRESSED_SCOMP));
    EXPECT_TRUE(AddMember(handle, "two.bin", NoiseBytes(3000, 2), 0));
    EXPECT_TRUE(SFileCloseArchive(handle));
    return path;
}

// The member's bytes; {0xDE, 0xAD} when it does not open, {0xBA, 0xD0} when it does not read.
// With `kept` the open file is handed out instead of closed.
inline std::vector<uint8_t> ReadMember(HSArchive archive, const std::string& name,
                                       HSFile* kept = nullptr)
{
    HSFile file = nullptr;
    if (!SFileOpenFile(archive, name.c_str(), 0, &file))
        return {0xDE, 0xAD};
    const int64_t size = SFileGetFileSize(file);
    std::vector<uint8_t> data(size_t(size > 0 ? size : 0));
    uint32_t read = 0;
    if (!data.empty() &&
        (!SFileReadFile(file, data.data(), uint32_t(data.size()), &read) || read != data.size()))
        data = {0xBA, 0xD0};
    if (kept != nullptr)
        *kept = file;
    else
        SFileCloseFile(file);
    return data;
}

// The member's block offset (-1 when it does not open).
inline int64_t OffsetOf(HSArchive archive, const char* name)
{
    HSFile file = nullptr;
    if (!SFileOpenFile(archive, name, 0, &file))
        return -1;
    const int64_t offset = SFileGetFileOffset(file);
    SFileCloseFile(file);
    return offset;
}

inline std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return bytes;
    for (int c; (c = fgetc(file)) != EOF;)
        bytes.push_back(uint8_t(c));
    fclose(file);
    return bytes;
}

// Writes the bytes as the whole file; a failed open or write fails the calling test.
inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    fclose(file);
}

inline bool FileExists(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file != nullptr)
        fclose(file);
    return file != nullptr;
}

} // namespace TesralTest
