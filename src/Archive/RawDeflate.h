// Deflating a byte range of a file into memory, with the stream settings minizip uses for an
// entry at the default level (raw deflate, 15-bit window, memory level 8, default strategy), so
// that the bytes can be stored as a ready entry and equal what minizip would have written.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Vellicor {

class CollectedFile;

// Blocks of the deflater's own, taken from the C library's allocator rather than the program's
// heap: a block that cannot be had throws std::bad_alloc, so that a worker that finds too little
// memory can leave its file to the writer instead of ending the run.
struct FreeBlock
{
    void operator()(unsigned char* block) const { std::free(block); }
};
using DeflateBlock = std::unique_ptr<unsigned char, FreeBlock>;

// What one range gave: the deflated bytes, the CRC-32 and count of the bytes read, and whether
// the compressor took the data for text (minizip marks such entries in the central directory),
// and the permission bits of the file read.
struct DeflatedData
{
    DeflateBlock bytes; // `length` of `capacity` bytes used
    size_t length = 0;
    size_t capacity = 0;
    uint32_t crc = 0;
    int64_t size = 0;
    bool text = false;
    uint32_t permissions = 0;
    // Set by DeflatePieces when it stopped at its output bound: `size` is then the bytes taken in
    // so far, and the data is of no use as an entry.
    bool over = false;
};

// One stretch of an entry's data for RangeDeflater::DeflatePieces: `count` bytes of the file from
// `offset`, or the text when `fromFile` is false.
struct DeflatePiece
{
    bool fromFile = true;
    int64_t offset = 0;
    int64_t count = 0;
    std::string text;
};

// One compressor with its read buffer, reused from file to file by one thread at a time. A
// compressor whose set-up found too little memory is not ready: Deflate tries the set-up again and
// throws std::bad_alloc when it still fails.
class RangeDeflater
{
public:
    // Files are read in blocks of this many bytes.
    static constexpr int32_t k_readBlock = 256 * 1024;

    RangeDeflater();
    ~RangeDeflater();
    RangeDeflater(const RangeDeflater&) = delete;
    RangeDeflater& operator=(const RangeDeflater&) = delete;

    bool Ready() const { return m_ready; }

    // Opens the file as a CollectedFile (no status query) and deflates at most `count` bytes from
    // `offset` into *out (a read that fails or ends early ends the data there). False when the
    // file cannot be opened or is a folder, or when `cancel` became true meanwhile (*out then
    // holds nothing of use). A file that cannot be opened or read for want of a resource of the
    // process throws ResourceError; memory that cannot be had throws std::bad_alloc.
    bool Deflate(const char* path, int64_t offset, int64_t count, DeflatedData* out,
                 const std::atomic<bool>* cancel = nullptr);
    // Deflates the pieces in order as the data of one entry. False when the file cannot be
    // opened or a range of it cannot be read whole. Stops once more than `stopAbove` deflated
    // bytes are out, with out->over set. Errors of resources throw as in Deflate.
    bool DeflatePieces(const char* path, const std::vector<DeflatePiece>& pieces, size_t stopAbove,
                       DeflatedData* out);

private:
    bool SetUp();
    // Opens the file and makes the stream and *out ready for data of about `count` bytes; false
    // when the file cannot be opened.
    bool Begin(CollectedFile& file, const char* path, int64_t count, DeflatedData* out);
    // Ends the stream and fills in the CRC and the text mark.
    void End(uLong crc, DeflatedData* out);
    // Feeds the bytes (finish: the last ones) and appends what comes out.
    void Feed(const unsigned char* data, size_t length, bool finish, DeflatedData* out);

    z_stream m_stream{};
    bool m_ready = false;
    DeflateBlock m_buffer;
};

} // namespace Vellicor
