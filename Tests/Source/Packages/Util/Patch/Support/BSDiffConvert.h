// Test-side tools for the patch appliers: converting the patches of Debian's bsdiff into the
// 32-bit binary difference that the appliers read, and packing a difference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

// bsdiff's file (a 32-byte header with 64-bit numbers, then three bzip2 blocks) to the appliers'
// form: the blocks unpacked, every number 32-bit sign-magnitude, the control and diff block
// lengths in the header. False with the reason when the file cannot be read so.
bool ConvertBSDiff(const std::vector<uint8_t>& file, std::vector<uint8_t>* out, std::string* error);

// The packed form of raw bytes: the unpacked size (raw size + skippedHeader), zero runs as zero
// codes and everything else as literal codes.
std::vector<uint8_t> PackDifference(const std::vector<uint8_t>& raw, uint32_t skippedHeader);

} // namespace TestSupport
