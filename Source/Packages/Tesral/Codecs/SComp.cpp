// The dispatcher: tries the caller's methods in order and keeps the shortest result, and decodes
// a unit by its type byte.
#include "Packages/Tesral/Codecs/SComp.h"

#include <cstring>
#include <memory>

#include "System/Debug/Assert.h"
#include "System/Debug/ErrorStack.h"
#include "System/String/String.h"

namespace System_SComp {

// Packs a buffer with whichever method in the caller's list gives the shortest unit, and unpacks
// such units again. Compress sends each pair through RunStep, writing to a buffer that does not
// hold the best result so far, then moves the winner into the destination. Decompress picks a
// decoder by the leading type byte and undoes a two-step type in reverse order. A unit as long as
// the full data counts as raw, so a packed one is kept only if it is shorter with its type byte
// included.
const CompressorEntry s_compressors[3] = {
    {kTypeSparse, &CompressSparse},
    {kTypeZlib, &CompressZlib},
    {kTypePKWare, &CompressPKWare},
};

namespace {

// Covers one-step types only. The two-step type has no entry and would give null, so Compress sets
// its two functions itself.
Compressor FindCompressor(uint8_t type)
{
    for (const auto& entry : s_compressors)
        if (entry.type == type)
            return entry.function;
    return nullptr;
}

// Compares half-open ranges, so buffers that merely touch do not overlap: for 10 bytes at 100 and
// a buffer at 110 the second test is 110 < 110, which is false.
bool Overlaps(const void* a, uint32_t aLength, const void* b, uint32_t bLength)
{
    auto* pa = static_cast<const uint8_t*>(a);
    auto* pb = static_cast<const uint8_t*>(b);
    return pa < pb + bLength && pb < pa + aLength;
}

// Null when not wanted, which Decompress takes as the sign to decode straight into the
// destination. The bytes start uninitialised.
std::unique_ptr<uint8_t[]> Scratch(bool wanted, uint32_t size)
{
    return wanted ? std::unique_ptr<uint8_t[]>(new uint8_t[size ? size : 1]) : nullptr;
}

// Runs one step into out with the room its input length - 1. It counts only when the result is
// at least two bytes shorter than the input.
bool RunStep(Compressor step, uint8_t* out, uint32_t* outLength, const uint8_t* in,
             uint32_t inLength, int32_t level)
{
    // Also keeps inLength - 2 below from wrapping for an input of 0 or 1 byte.
    if (inLength < 3)
        return false;
    uint32_t length = inLength - 1;
    int32_t status = 0;
    // For 10 input bytes a result of 9 is refused and 8 is accepted, because the type byte brings
    // it to 9. A step that succeeds but leaves the length at its starting value is refused as
    // well.
    if (!step(out, &length, in, inLength, &status, level) || length > inLength - 2)
        return false;
    *outLength = length;
    return true;
}

bool RefuseType(uint8_t type)
{
    if (type == kTypeLzma) {
        Kestrave::Debug::PushError(kErrorCodecDisabled,
                                   "System_SComp::Compress - Lzma compression isn't enabled",
                                   kErrorCategory);
    } else {
        Kestrave::Debug::PushError(type, "System_SComp::Compress - Unrecognized Compression Type",
                                   kErrorCategory);
    }
    return false;
}

} // namespace

bool Compress(void* dest, uint32_t* destSize, bool* needsChecksum, const void* source,
              uint32_t sourceSize, uint32_t count, const MethodPair* list)
{
    if (!dest) {
        KESTRAVE_ASSERT_FAILED("dest", "");
        return false;
    }
    if (!destSize) {
        KESTRAVE_ASSERT_FAILED("destsize", "");
        return false;
    }
    // Room for the whole source means the raw fallback fits whatever the methods achieve.
    if (*destSize < sourceSize) {
        KESTRAVE_ASSERT_FAILED("*destsize >= sourcesize", "");
        return false;
    }
    if (!source) {
        KESTRAVE_ASSERT_FAILED("source", "");
        return false;
    }
    if (!needsChecksum) {
        KESTRAVE_ASSERT_FAILED("needsChecksum", "");
        return false;
    }
    auto* output = static_cast<uint8_t*>(dest);
    auto* input = static_cast<const uint8_t*>(source);
    if (count == 0 || !list) {
        if (output != input)
            std::memmove(output, input, sourceSize);
        *destSize = sourceSize;
        *needsChecksum = true;
        return true;
    }

    bool twoStep = false;
    for (uint32_t n = 0; n < count; ++n)
        twoStep = twoStep || list[n].type == kTypeSparseZlib;
    const bool overlap = Overlaps(output, *destSize, input, sourceSize);
    auto pairScratch = Scratch(count > 1, sourceSize);
    auto overlapScratch = Scratch(overlap, sourceSize);
    auto stepScratch = Scratch(twoStep, sourceSize);
    // The buffers a candidate may go to: never one that holds the best result so far, and never a
    // destination that overlaps the source.
    uint8_t* targets[2] = {overlap ? overlapScratch.get() : output, pairScratch.get()};

    // The source is the first best. If no candidate beats it, bestType stays 0 and the raw bytes
    // are delivered.
    const uint8_t* best = input;
    uint32_t bestLength = sourceSize;
    uint8_t bestType = 0;
    for (uint32_t n = 0; n < count; ++n) {
        const uint8_t type = list[n].type;
        const int32_t level = list[n].level;
        Compressor first = nullptr;
        Compressor last = nullptr;
        if (type == kTypeSparseZlib) {
            first = &CompressSparse;
            last = &CompressZlib;
        } else if (type == kTypeZlib || type == kTypePKWare || type == kTypeSparse) {
            last = FindCompressor(type);
        } else {
            // Types are checked only as the loop reaches them, so earlier pairs may already have
            // written to dest.
            return RefuseType(type);
        }
        // With a single pair targets[1] is null, but best is then still the input, which
        // targets[0] never equals for a non-empty source.
        uint8_t* target = targets[0] != best ? targets[0] : targets[1];
        const uint8_t* stepInput = input;
        uint32_t stepLength = sourceSize;
        uint32_t length = 0;
        if (first) {
            // If the sparse step saves too little, the whole pair is dropped; zlib is not tried
            // alone.
            if (!RunStep(first, stepScratch.get(), &length, stepInput, stepLength, level))
                continue;
            stepInput = stepScratch.get();
            stepLength = length;
        }
        // Starting at target + 1 leaves the first byte for the type. The step's room is at most
        // sourceSize - 1, so it ends within the buffer.
        if (!RunStep(last, target + 1, &length, stepInput, stepLength, level))
            continue;
        // An equal compressed length from a later pair wins.
        if (length < bestLength) {
            target[0] = type;
            best = target;
            // Counts the type byte, unlike length. After a result of 80 this is 81, so a later 80
            // replaces it and a later 81 does not.
            bestLength = length + 1;
            bestType = type;
        }
    }

    if (best != output)
        std::memmove(output, best, bestLength);
    *destSize = bestLength;
    *needsChecksum = bestType != kTypeZlib;
    return true;
}

bool Decompress(void* dest, uint32_t* destSize, const void* source, uint32_t sourceLength)
{
    if (!dest || !destSize) {
        Kestrave::Debug::PushError(kErrorInvalidParameter,
                                   "System_SComp::Decompress - null argument", kErrorCategory);
        return false;
    }
    const uint32_t room = *destSize;
    auto* input = static_cast<const uint8_t*>(source);
    auto* output = static_cast<uint8_t*>(dest);
    if (room < sourceLength || sourceLength == 0 || !source) {
        // The third number is the unit's type byte (0 without one).
        char message[128];
        Kestrave::String::Format(message, "%s - size error %u %u %u", "Decompress", room,
                                 sourceLength, sourceLength && source ? unsigned(input[0]) : 0u);
        Kestrave::Debug::PushError(kErrorInvalidParameter, message, kErrorCategory);
        return false;
    }
    // The room must be the exact full length, as it alone tells raw from packed: a raw unit of 100
    // bytes given a room of 120 would have its first data byte read as a type.
    if (sourceLength == room) {
        std::memmove(output, input, sourceLength);
        return true;
    }

    const uint8_t type = input[0];
    bool (*decode)(void*, uint32_t*, const void*, uint32_t) = nullptr;
    switch (type) {
    case kTypeZlib:
    // Both types start with zlib here, because the two-step packer runs it last.
    case kTypeSparseZlib:
        decode = &DecompressZlib;
        break;
    case kTypePKWare:
        decode = &ExplodePKWare;
        break;
    case kTypeSparse:
        decode = &DecompressSparse;
        break;
    default:
        Kestrave::Debug::PushError(type, "System_SComp::Decompress - Unrecognized Compression Type",
                                   kErrorCategory);
        return false;
    }

    // A two-step type decodes its first step into scratch; a one-step type goes through scratch
    // only when the destination overlaps the source.
    const bool twoStep = type == kTypeSparseZlib;
    auto scratch = Scratch(twoStep || Overlaps(output, room, input, sourceLength), room);
    uint8_t* first = scratch ? scratch.get() : output;
    uint32_t length = room;
    bool ok = decode(first, &length, input + 1, sourceLength - 1);
    if (ok && twoStep) {
        const uint32_t intermediate = length;
        length = room;
        // The source has been fully read by now, so output may be overwritten even where the two
        // overlap.
        ok = DecompressSparse(output, &length, first, intermediate);
    } else if (ok && first != output) {
        std::memcpy(output, first, length);
    }
    // On failure *destSize keeps the caller's value, but dest may already hold partial output.
    if (!ok) {
        char message[128];
        Kestrave::String::Format(message, "System_SComp::Decompress - type 0x%02X data error",
                                 unsigned(type));
        Kestrave::Debug::PushError(kErrorFileInvalid, message, kErrorCategory);
        return false;
    }
    *destSize = length;
    return true;
}

} // namespace System_SComp
