// Builders shared by the patch appliers' tests: patches in both formats around a transform, bsdiff
// runs on seeded pairs, and little-endian fields.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "BSDiffConvert.h"
#include "Packages/Util/MD5.h"
#include "Platform/ProcessRunner/ProcessRunner.h"
#include "Support/TempFolder.h"

namespace PatchTest {

using Bytes = std::vector<uint8_t>;

// Builds the inputs of the patch appliers' tests. MakePair derives an old and a new file from a
// seed, Diff passes such a pair through the external bsdiff and the converter, and Chunked or
// Legacy puts a header in front of transform data. Put32 and PutTag append to the end of the
// buffer, so the order of the calls is the layout of the patch. Numbers go out low byte first.
inline void Put32(Bytes* out, uint32_t value)
{
    for (int n = 0; n < 4; ++n)
        out->push_back(uint8_t(value >> (8 * n)));
}

inline void PutTag(Bytes* out, const char* tag)
{
    out->insert(out->end(), tag, tag + 4);
}

// "PTCH", "MD5_" and "XFRM" around the transform data.
inline Bytes Chunked(const char* transform, const Bytes& data, const Bytes& oldBytes,
                     const Bytes& newBytes)
{
    Bytes out;
    PutTag(&out, "PTCH");
    Put32(&out, 0);
    Put32(&out, uint32_t(oldBytes.size()));
    Put32(&out, uint32_t(newBytes.size()));
    PutTag(&out, "MD5_");
    // The length counts the chunk's own tag and length field: 4 + 4 + two digests of 16 bytes =
    // 40.
    Put32(&out, 40);
    const auto oldMD5 = Kestrave::Util::MD5::Digest(oldBytes.data(), int32_t(oldBytes.size()));
    const auto newMD5 = Kestrave::Util::MD5::Digest(newBytes.data(), int32_t(newBytes.size()));
    out.insert(out.end(), oldMD5.bytes, oldMD5.bytes + 16);
    out.insert(out.end(), newMD5.bytes, newMD5.bytes + 16);
    PutTag(&out, "XFRM");
    // The 12 covers the "XFRM" tag, this length and the transform's tag, so 100 bytes of data give
    // 112.
    Put32(&out, uint32_t(12 + data.size()));
    PutTag(&out, transform);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The older 24-byte header in front of the transform data.
inline Bytes Legacy(uint8_t type, const Bytes& data, const Bytes& oldBytes, uint32_t sizeAfter,
                    uint16_t headerSize = 24, uint8_t version = 4)
{
    // The header size, low byte first. The parameter only sets this field: the header written is
    // 24 bytes long whatever it says, so a test can state a size that does not match.
    Bytes out = {uint8_t(headerSize), uint8_t(headerSize >> 8), version, type};
    Put32(&out, uint32_t(crc32(0, oldBytes.data(), uInt(oldBytes.size()))));
    Put32(&out, uint32_t(oldBytes.size()));
    Put32(&out, sizeAfter);
    // Zero bytes fill the header up: 4 + three numbers of 4 + 8 = 24.
    out.insert(out.end(), 8, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A seeded old file and a new one made from it by scattered edits, insertions and deletions.
inline void MakePair(uint32_t seed, size_t size, Bytes* oldBytes, Bytes* newBytes)
{
    std::mt19937 random(seed);
    oldBytes->resize(size);
    // About three bytes in four fall in 0 to 31, the rest can take any value.
    for (auto& b : *oldBytes)
        b = uint8_t(random() % 4 ? random() % 32 : random());
    *newBytes = *oldBytes;
    // At least one edit, then one more per 2000 bytes: a size of 5000 gives 3.
    const size_t edits = 1 + size / 2000;
    // Deletions can use up the file, and an empty one would make the remainder below divide by
    // zero.
    for (size_t n = 0; n < edits && !newBytes->empty(); ++n) {
        const size_t at = random() % newBytes->size();
        switch (random() % 3) {
        // Adding 1 to 200 can wrap past 255 but never comes back to the same value, so the byte
        // surely changes.
        case 0:
            (*newBytes)[at] = uint8_t((*newBytes)[at] + 1 + random() % 200);
            break;
        case 1:
            newBytes->insert(newBytes->begin() + long(at), 1 + random() % 40, uint8_t(random()));
            break;
        default:
            // Removes 1 to 40 bytes, the end held to the file's size when the run would pass it.
            newBytes->erase(newBytes->begin() + long(at),
                            newBytes->begin() +
                                long(std::min(newBytes->size(), at + 1 + random() % 40)));
            break;
        }
    }
}

// Runs Debian's bsdiff on the pair and converts its patch.
inline bool Diff(const Bytes& oldBytes, const Bytes& newBytes, Bytes* difference)
{
    // Held by pointer so that the folder can be constructed inside the try, where a failure
    // becomes a test failure, and still live until the function returns.
    std::unique_ptr<TestSupport::TempFolder> folder;
    try {
        folder = std::make_unique<TestSupport::TempFolder>();
    } catch (const std::exception& failure) {
        ADD_FAILURE() << failure.what();
        return false;
    }
    const std::string oldPath = folder->Path("old");
    const std::string newPath = folder->Path("new");
    const std::string patchPath = folder->Path("patch");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before bsdiff reads it.
    std::ofstream(oldPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(oldBytes.data()), long(oldBytes.size()));
    std::ofstream(newPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(newBytes.data()), long(newBytes.size()));
    const char* argv[] = {VELLICOR_BSDIFF, oldPath.c_str(), newPath.c_str(), patchPath.c_str(),
                          nullptr};
    int status = 0;
    std::string failure;
    const bool ran = Platform::ProcessRunner::RunToFile(argv, folder->Path("output").c_str(), 0600,
                                                        &status, &failure);
    std::ifstream in(patchPath, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The status counts only if the run itself succeeded. A bsdiff ended by a signal fails
    // WIFEXITED and is reported here too.
    if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "bsdiff (" << VELLICOR_BSDIFF << ") did not run: " << failure;
        return false;
    }
    std::string error;
    if (!TestSupport::ConvertBSDiff(file, difference, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return true;
}

} // namespace PatchTest
