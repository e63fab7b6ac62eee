// Test-side makers of delta members: chunked patches from a one-triple difference (a small
// generator), from Debian's bsdiff (through the codec tests' converter) or a copy, the metadata
// record in front of a patch, and a search of the calling thread's error stack.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/Tesral/IO/Layers/DeltaLayers.h"
#include "Packages/Util/MD5.h"
#include "Support/PatchTestSupport.h"
#include "System/Debug/ErrorStack.h"

namespace TesralTest {

// One control triple {x = the common length, y = the rest of the new file, z = 0}: the diff
// block holds new - old over the common length, the extra block the new file's tail.
inline std::vector<uint8_t> OneTripleDifference(const std::vector<uint8_t>& oldBytes,
                                                const std::vector<uint8_t>& newBytes)
{
    const size_t common = std::min(oldBytes.size(), newBytes.size());
    const size_t extra = newBytes.size() - common;
    std::vector<uint8_t> out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    for (uint32_t value : {12u, uint32_t(common), uint32_t(newBytes.size())}) {
        PatchTest::Put32(&out, value);
        PatchTest::Put32(&out, 0);
    }
    for (uint32_t value : {uint32_t(common), uint32_t(extra), 0u})
        PatchTest::Put32(&out, value);
    for (size_t i = 0; i < common; ++i)
        out.push_back(uint8_t(newBytes[i] - oldBytes[i]));
    out.insert(out.end(), newBytes.begin() + long(common), newBytes.end());
    return out;
}

// A chunked patch from old to new made by the one-triple generator.
inline std::vector<uint8_t> GeneratedPatch(const std::vector<uint8_t>& oldBytes,
                                           const std::vector<uint8_t>& newBytes)
{
    return PatchTest::Chunked("BSDP", OneTripleDifference(oldBytes, newBytes), oldBytes, newBytes);
}

// A chunked patch from old to new made by bsdiff; empty when bsdiff failed (the test fails).
inline std::vector<uint8_t> BsdiffPatch(const std::vector<uint8_t>& oldBytes,
                                        const std::vector<uint8_t>& newBytes)
{
    std::vector<uint8_t> difference;
    if (!PatchTest::Diff(oldBytes, newBytes, &difference))
        return {};
    return PatchTest::Chunked("BSDP", difference, oldBytes, newBytes);
}

// The 28-byte metadata record of the patch followed by the patch: a delta member's stored data.
inline std::vector<uint8_t> DeltaStoredData(const std::vector<uint8_t>& patch)
{
    System_Tesral::FileMetadata record;
    record.deltaSize = uint32_t(patch.size());
    Kestrave::Util::MD5::Compute(record.deltaMD5, patch.data(), int32_t(patch.size()));
    std::vector<uint8_t> out(System_Tesral::kMetadataRecordSize);
    System_Tesral::EncodeFileMetadata(record, out.data());
    out.insert(out.end(), patch.begin(), patch.end());
    return out;
}

// Whether an entry of the calling thread's error stack has the code and begins with the text.
inline bool ErrorStackHas(int32_t code, const std::string& text)
{
    for (const Kestrave::Debug::ErrorEntry* entry = Kestrave::Debug::GetErrorStack();
         entry != nullptr; entry = entry->next)
        if (entry->code == code && std::string(entry->text).rfind(text, 0) == 0)
            return true;
    return false;
}

inline void ClearErrorStack()
{
    Kestrave::Debug::ErrorStackSetTop(nullptr);
}

} // namespace TesralTest
