// Test-side bsdiff converter and packer; see BSDiffConvert.h.
#include "BSDiffConvert.h"

#include <bzlib.h>

#include <cstring>

namespace TestSupport {
namespace {

using Bytes = std::vector<uint8_t>;

// bsdiff's 64-bit sign-magnitude number: bit 63 the sign.
int64_t Load64(const uint8_t* p)
{
    uint64_t magnitude = 0;
    // Runs from the last byte to the first, because the number is stored with its lowest byte in
    // front.
    for (int n = 7; n >= 0; --n)
        magnitude = magnitude << 8 | p[n];
    const bool negative = magnitude >> 63;
    // With the sign bit cleared, the magnitude is at most 2^63 - 1, so it can be negated without
    // overflow. A negative zero loads as plain 0.
    magnitude &= ~(uint64_t(1) << 63);
    return negative ? -int64_t(magnitude) : int64_t(magnitude);
}

bool Store32(Bytes* out, int64_t value)
{
    const uint64_t magnitude = uint64_t(value < 0 ? -value : value);
    // Refused before anything is appended, so a failed call leaves the output unchanged.
    if (magnitude > 0x7FFFFFFFu)
        return false;
    const uint32_t raw = uint32_t(magnitude) | (value < 0 ? 0x80000000u : 0);
    for (int n = 0; n < 4; ++n)
        out->push_back(uint8_t(raw >> (8 * n)));
    return true;
}

bool Bunzip(const uint8_t* data, size_t size, Bytes* out)
{
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        return false;
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    stream.avail_in = unsigned(size);
    uint8_t chunk[65536];
    int result = BZ_OK;
    // Each round fills at most one chunk and appends what was made, so the unpacked size need not
    // be known beforehand.
    while (result == BZ_OK) {
        stream.next_out = reinterpret_cast<char*>(chunk);
        stream.avail_out = sizeof chunk;
        result = BZ2_bzDecompress(&stream);
        out->insert(out->end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        // With the input used up and room left in the chunk, no further call can make progress.
        // The result stays BZ_OK, so a stream that was cut short leaves the loop and counts as a
        // failure.
        if (result == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0)
            break;
    }
    BZ2_bzDecompressEnd(&stream);
    return result == BZ_STREAM_END;
}

} // namespace

bool ConvertBSDiff(const Bytes& file, Bytes* out, std::string* error)
{
    if (file.size() < 32 || std::memcmp(file.data(), "BSDIFF40", 8) != 0) {
        *error = "not a bsdiff file";
        return false;
    }
    const int64_t controlSize = Load64(file.data() + 8);
    const int64_t diffSize = Load64(file.data() + 16);
    const int64_t newSize = Load64(file.data() + 24);
    if (controlSize < 0 || diffSize < 0 || newSize < 0 ||
        32 + controlSize + diffSize > int64_t(file.size())) {
        *error = "bad bsdiff header";
        return false;
    }
    Bytes control;
    Bytes diff;
    Bytes extra;
    const uint8_t* p = file.data() + 32;
    // The extra block has no length in the header, so it takes all that follows the other two. A
    // control triple is three 8-byte numbers, hence the check for a multiple of 24.
    if (!Bunzip(p, size_t(controlSize), &control) ||
        !Bunzip(p + controlSize, size_t(diffSize), &diff) ||
        !Bunzip(p + controlSize + diffSize, file.size() - 32 - size_t(controlSize + diffSize),
                &extra) ||
        control.size() % 24 != 0) {
        *error = "bad bsdiff block";
        return false;
    }
    Bytes control32;
    // Each 8-byte number shrinks to 4 bytes, so a triple goes from 24 bytes to 12.
    for (size_t n = 0; n < control.size(); n += 8) {
        if (!Store32(&control32, Load64(control.data() + n))) {
            *error = "number beyond 31 bits";
            return false;
        }
    }
    out->assign(file.begin(), file.begin() + 8);
    // The lengths now describe the unpacked blocks, not the compressed ones in the file. Four zero
    // bytes behind each keep the header at 32 bytes.
    for (int64_t value : {int64_t(control32.size()), int64_t(diff.size()), newSize}) {
        if (!Store32(out, value)) {
            *error = "size beyond 31 bits";
            return false;
        }
        out->insert(out->end(), 4, 0);
    }
    out->insert(out->end(), control32.begin(), control32.end());
    out->insert(out->end(), diff.begin(), diff.end());
    out->insert(out->end(), extra.begin(), extra.end());
    return true;
}

Bytes PackDifference(const Bytes& raw, uint32_t skippedHeader)
{
    Bytes out;
    // The skipped header is only counted, not packed. Empty input gives just these four size
    // bytes.
    const uint32_t size = uint32_t(raw.size()) + skippedHeader;
    for (int n = 0; n < 4; ++n)
        out.push_back(uint8_t(size >> (8 * n)));
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t run = 0;
        while (pos + run < raw.size() && raw[pos + run] == 0 && run < 128)
            ++run;
        // A lone zero is cheaper inside a literal run, so it gets its own code only as the very
        // last byte. For example, 129 zeros become 0x7F and then 0x00.
        if (run >= 2 || (run == 1 && pos + 1 == raw.size())) {
            out.push_back(uint8_t(run - 1));
            pos += run;
            continue;
        }
        // A literal run stops before two zeros in a row. At least one byte is taken here, since a
        // pair of zeros was handled above, so the length code cannot wrap and the loop moves on.
        // 0x41, 0x42, 0x43, 0, 0 packs to 0x82, the three bytes and 0x01.
        size_t literal = 0;
        while (pos + literal < raw.size() && literal < 128 &&
               !(raw[pos + literal] == 0 && pos + literal + 1 < raw.size() &&
                 raw[pos + literal + 1] == 0))
            ++literal;
        out.push_back(uint8_t(0x80 | (literal - 1)));
        out.insert(out.end(), raw.begin() + long(pos), raw.begin() + long(pos + literal));
        pos += literal;
    }
    return out;
}

} // namespace TestSupport
