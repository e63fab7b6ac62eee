// Shared pieces of the streaming storage tests: raw file bytes, hand-built trailers, a recorder of
// the open retry delays and a fixture that sets the chunk size and restores every setting.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"
#include "Packages/Streaming/PartialFiles/StorageTesting.h"
#include "Packages/Streaming/PartialFiles/StorageTypes.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"

namespace StreamingTest {

// size bytes of a generator seeded with the seed: the same bytes for the same seed.
inline std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(random());
    return out;
}

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Overwrites bytes at an offset without changing the file's size.
inline void PokeBytes(const std::string& path, int64_t offset, const std::string& bytes)
{
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline bool Exists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

inline std::string LE32(uint32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += char(value >> (8 * i));
    return bytes;
}

inline std::string LE64(uint64_t value)
{
    return LE32(uint32_t(value)) + LE32(uint32_t(value >> 32));
}

// "ptv3", version, file version, logical size, chunk size.
inline std::string Footer(int64_t logicalSize, int32_t chunkSize, int32_t fileVersion,
                          uint32_t version = 3, uint32_t magic = 0x33767470)
{
    return LE32(magic) + LE32(version) + LE32(uint32_t(fileVersion)) + LE64(uint64_t(logicalSize)) +
           LE32(uint32_t(chunkSize));
}

// Logical bytes, bitmap and footer of a well-formed partial file.
inline std::string PartialImage(const std::string& data, const std::string& bitmap,
                                int32_t chunkSize, int32_t fileVersion)
{
    return data + bitmap + Footer(int64_t(data.size()), chunkSize, fileVersion);
}

// The bitmap bytes of a string of '0' and '1', chunk 0 first.
inline std::string BitmapOf(const std::string& bits)
{
    std::string bytes((bits.size() + 7) / 8, '\0');
    for (size_t chunk = 0; chunk < bits.size(); ++chunk)
        if (bits[chunk] == '1')
            bytes[chunk / 8] = char(bytes[chunk / 8] | (1 << (chunk % 8)));
    return bytes;
}

// A pattern that differs from byte to byte and from zero.
inline std::string Pattern(size_t size, int seed = 1)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(1 + (i * 7 + size_t(seed) * 13) % 251);
    return bytes;
}

// The delays the open retries asked for; no test sleeps them.
struct RetryDelays
{
    static std::vector<uint32_t>& Seen()
    {
        static std::vector<uint32_t> seen;
        return seen;
    }
    static void Record(uint32_t milliseconds) { Seen().push_back(milliseconds); }
};

inline const std::vector<uint32_t> kRetrySchedule = {100,  500,   1000,  2000,  3000, 5000,
                                                     7000, 10000, 12000, 15000, 1};

// Opens a stream for reading, closed at the end of the scope.
class ReadStream
{
public:
    explicit ReadStream(const std::string& path)
    {
        if (!Kestrave::File::Open(path.c_str(), Kestrave::File::Perm::read, &m_stream))
            m_stream = nullptr;
    }
    ~ReadStream()
    {
        if (m_stream)
            Kestrave::File::Close(m_stream);
    }
    ReadStream(const ReadStream&) = delete;
    ReadStream& operator=(const ReadStream&) = delete;
    Kestrave::File::StreamRecord* Get() const { return m_stream; }

private:
    Kestrave::File::StreamRecord* m_stream = nullptr;
};

// A temporary folder, a chunk size of 1024 unless a test sets another, retry delays recorded and
// not slept, the default flush interval and the local factory restored at the end.
class StorageFixture : public ::testing::Test
{
protected:
    static constexpr int32_t K = 1024;

    void SetUp() override
    {
        Kestrave::Storage::SetChunkSize(K);
        RetryDelays::Seen().clear();
        Kestrave::Storage::SetOpenRetrySleepForTesting(RetryDelays::Record);
    }
    void TearDown() override
    {
        Kestrave::Storage::SetOpenRetrySleepForTesting(nullptr);
        Kestrave::Storage::SetLocalityFlushIntervalForTesting(28000);
        Kestrave::Storage::SetChunkSize(Kestrave::Storage::kDefaultChunkSize);
        if (Kestrave::Storage::GetBitfieldFactory() != Kestrave::Storage::GetLocalBitfieldFactory())
            Kestrave::Storage::SetBitfieldFactory(Kestrave::Storage::GetLocalBitfieldFactory());
    }

    TestSupport::TempFolder temp;
};

} // namespace StreamingTest
