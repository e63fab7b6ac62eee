// Raw deflate of a file's byte range into memory; see RawDeflate.h.
#include "RawDeflate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Archive/CollectedFile.h"
#include "Archive/ResourceError.h"
#include "System/Debug/Assert.h"

namespace Vellicor {
namespace {

// minizip's stream for method deflate at level -1: a negative window size asks for raw deflate.
constexpr int kLevel = Z_DEFAULT_COMPRESSION;
constexpr int kWindowBits = -MAX_WBITS;
constexpr int kMemLevel = 8;
constexpr int kStrategy = Z_DEFAULT_STRATEGY;
// The output starts at the bound of the whole range, at most this many bytes, and doubles.
constexpr size_t kFirstOutput = 1024 * 1024;

// The memory is uninitialised, and a failed allocation throws, so callers never see a null block.
DeflateBlock NewBlock(size_t size)
{
    DeflateBlock block(static_cast<unsigned char*>(std::malloc(size)));
    if (!block)
        throw std::bad_alloc();
    return block;
}

// Allocates before touching *out, so a throw leaves it intact. The old block is freed by the move,
// which makes earlier pointers into it stale; Feed therefore sets next_out again after growing.
void Grow(DeflatedData* out, size_t capacity)
{
    DeflateBlock bytes = NewBlock(capacity);
    if (out->length != 0)
        std::memcpy(bytes.get(), out->bytes.get(), out->length);
    out->bytes = std::move(bytes);
    out->capacity = capacity;
}

} // namespace

// A failed SetUp is not reported here: m_ready stays false and Begin tries once more.
RangeDeflater::RangeDeflater() : m_buffer(NewBlock(k_readBlock))
{
    SetUp();
}

bool RangeDeflater::SetUp()
{
    // Zeroing the stream leaves its allocator hooks null, which makes zlib use its own.
    m_stream = z_stream{};
    m_ready =
        deflateInit2(&m_stream, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, kStrategy) == Z_OK;
    return m_ready;
}

RangeDeflater::~RangeDeflater()
{
    if (m_ready)
        deflateEnd(&m_stream);
}

// Runs the input through the stream and appends the output to *out, growing it as needed. The
// length must fit in uInt. Input may stay inside the compressor until a call with finish set,
// after which the stream takes no more until it is reset.
void RangeDeflater::Feed(const unsigned char* data, size_t length, bool finish, DeflatedData* out)
{
    m_stream.next_in = const_cast<unsigned char*>(data);
    m_stream.avail_in = static_cast<uInt>(length);
    for (;;) {
        if (out->capacity - out->length < 64)
            Grow(out, out->capacity * 2);
        const size_t room = std::min<size_t>(out->capacity - out->length, UINT_MAX);
        m_stream.next_out = out->bytes.get() + out->length;
        m_stream.avail_out = static_cast<uInt>(room);
        const int rc = deflate(&m_stream, finish ? Z_FINISH : Z_NO_FLUSH);
        KESTRAVE_ASSERT(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR);
        out->length += room - m_stream.avail_out;
        // Without finish, a full output buffer can mean that more output is pending even though
        // the input is used up, so another round is made. That round may find nothing to do and
        // get Z_BUF_ERROR, which is why the assertion accepts it.
        if (finish ? rc == Z_STREAM_END : m_stream.avail_in == 0 && m_stream.avail_out != 0)
            break;
    }
}

// Common start of both deflate calls: empties *out, opens the file and readies the stream. Errors
// that IsResourceError accepts are thrown, so that false means a file that could not be opened for
// another reason.
bool RangeDeflater::Begin(CollectedFile& file, const char* path, int64_t count, DeflatedData* out)
{
    *out = DeflatedData{};
    // Only memory can be lacking here: the settings are fixed.
    if (!m_ready && !SetUp())
        throw std::bad_alloc();
    if (!file.Open(path)) {
        if (IsResourceError(errno))
            throw ResourceError(errno);
        return false;
    }
    out->permissions = file.Permissions();
    // Reuses the allocated compressor, and also drops whatever a cancelled or stopped run left in
    // it.
    deflateReset(&m_stream);
    // The count only sizes the first block, with a negative one taken as 0. A 10 MB range starts
    // at the 1048576-byte cap and Feed doubles from there.
    Grow(out,
         std::min<size_t>(deflateBound(&m_stream, static_cast<uLong>(std::max<int64_t>(count, 0))),
                          kFirstOutput));
    return true;
}

void RangeDeflater::End(uLong crc, DeflatedData* out)
{
    Feed(nullptr, 0, true, out);
    out->crc = static_cast<uint32_t>(crc);
    // zlib settles its text-or-binary guess while compressing, so it is read after the final Feed.
    out->text = m_stream.data_type == Z_TEXT;
}

// A file shorter than count, or a read that fails for no lack of resources, still gives a finished
// stream of the bytes fed so far, with out->size telling how many. False means that the file did
// not open or the run was cancelled.
bool RangeDeflater::Deflate(const char* path, int64_t offset, int64_t count, DeflatedData* out,
                            const std::atomic<bool>* cancel)
{
    CollectedFile file;
    if (!Begin(file, path, count, out))
        return false;

    uLong crc = crc32(0L, Z_NULL, 0);
    int32_t request = k_readBlock;
    int64_t remaining = count;
    bool cancelled = false;
    while (remaining > 0) {
        // Looked at once per block; relaxed order is enough because no other data is read on the
        // strength of the flag.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            cancelled = true;
            break;
        }
        int32_t got = static_cast<int32_t>(std::min<int64_t>(request, remaining));
        if (!file.ReadAt(m_buffer.get(), offset, &got)) {
            if (IsResourceError(errno))
                throw ResourceError(errno);
            break;
        }
        if (got <= 0)
            break;
        crc = crc32(crc, m_buffer.get(), static_cast<uInt>(got));
        Feed(m_buffer.get(), static_cast<size_t>(got), false, out);
        offset += got;
        remaining -= got;
        out->size += got;
        // After a short read the next request is no larger. With count 100, a 40-byte file and a
        // larger block, the second request is for 40, gets 0 and ends the loop.
        request = got;
    }
    if (cancelled) {
        *out = DeflatedData{};
        return false;
    }
    End(crc, out);
    return true;
}

// Deflates literal text and file ranges, in order, into one stream with one checksum. Unlike
// Deflate, it gives no result when a range cannot be read in full.
bool RangeDeflater::DeflatePieces(const char* path, const std::vector<DeflatePiece>& pieces,
                                  size_t stopAbove, DeflatedData* out)
{
    int64_t total = 0;
    for (const DeflatePiece& piece : pieces)
        total += piece.fromFile ? piece.count : static_cast<int64_t>(piece.text.size());
    CollectedFile file;
    if (!Begin(file, path, total, out))
        return false;
    uLong crc = crc32(0L, Z_NULL, 0);
    // False once the output is past its bound.
    const auto take = [&](const unsigned char* data, size_t length) {
        crc = crc32(crc, data, static_cast<uInt>(length));
        Feed(data, length, false, out);
        out->size += static_cast<int64_t>(length);
        // Checked after each chunk, so the output can pass the bound by what one chunk yields
        // before the loops stop.
        return out->length <= stopAbove;
    };
    bool within = true;
    for (size_t i = 0; i < pieces.size() && within; ++i) {
        const DeflatePiece& piece = pieces[i];
        if (!piece.fromFile) {
            within =
                take(reinterpret_cast<const unsigned char*>(piece.text.data()), piece.text.size());
            continue;
        }
        for (int64_t offset = piece.offset, end = offset + piece.count; offset < end && within;) {
            int32_t got = static_cast<int32_t>(std::min<int64_t>(k_readBlock, end - offset));
            if (!file.ReadAt(m_buffer.get(), offset, &got)) {
                if (IsResourceError(errno))
                    throw ResourceError(errno);
                got = 0;
            }
            // A file that changed since it was written is of no use.
            if (got <= 0) {
                *out = DeflatedData{};
                return false;
            }
            offset += got;
            within = take(m_buffer.get(), static_cast<size_t>(got));
        }
    }
    // Past the bound the stream is left unfinished and crc and text stay unset. With stopAbove
    // 1000, 990 bytes before End and 30 more from it make 1020, which is over as well.
    if (within)
        End(crc, out);
    // The compressor holds back some of its output until the end: the bound holds for the whole.
    out->over = !within || out->length > stopAbove;
    // Also true when over is set, so callers must look at over before using the bytes.
    return true;
}

} // namespace Vellicor
