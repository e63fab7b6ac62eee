// Deflating a byte range of a file into memory, with the stream settings minizip uses for an
// entry at the default level (raw deflate, 15-bit window, memory level 8, default strategy), so
// that the bytes can be stored as a ready entry and equal what minizip would have written.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Vellicor {

// What one range gave: the deflated bytes, the CRC-32 and count of the bytes read, and whether
// the compressor took the data for text (minizip marks such entries in the central directory),
// and the permission bits of the file read.
struct DeflatedData
{
    std::unique_ptr<unsigned char[]> bytes; // `length` of `capacity` bytes used
    size_t length = 0;
    size_t capacity = 0;
    uint32_t crc = 0;
    int64_t size = 0;
    bool text = false;
    uint32_t permissions = 0;
};

// One compressor with its read buffer, reused from file to file by one thread at a time.
class RangeDeflater
{
public:
    // Files are read in blocks of this many bytes.
    static constexpr int32_t k_readBlock = 256 * 1024;

    RangeDeflater();
    ~RangeDeflater();
    RangeDeflater(const RangeDeflater&) = delete;
    RangeDeflater& operator=(const RangeDeflater&) = delete;

    // Opens the file as a CollectedFile (no status query) and deflates at most `count` bytes from
    // `offset` into *out (a read that fails or ends early ends the data there). False when the
    // file cannot be opened or is a folder, or when `cancel` became true meanwhile (*out then
    // holds nothing of use).
    bool Deflate(const char* path, int64_t offset, int64_t count, DeflatedData* out,
                 const std::atomic<bool>* cancel = nullptr);

private:
    // Feeds the bytes (finish: the last ones) and appends what comes out.
    void Feed(const unsigned char* data, size_t length, bool finish, DeflatedData* out);

    z_stream m_stream{};
    bool m_ready = false;
    std::unique_ptr<unsigned char[]> m_buffer;
};

} // namespace Vellicor
