// Facts read from the program headers of a loaded ELF image (internal to the Dyld stand-in).
#pragma once

#include <link.h>

#include <cstdint>

#include "Platform/Dyld/Images.h"

namespace Platform::Dyld::System_Dyld {

// The address of the ELF header: the lowest PT_LOAD segment's address less its file offset.
uint64_t HeaderAddress(const dl_phdr_info* info);

// The end (one past the last byte) of the last executable PT_LOAD segment; 0 when there is none.
uint64_t TextEnd(const dl_phdr_info* info);

// The GNU build-id note: its bytes as stored (at most kMaxBuildIdSize) and their count, and its
// first 16 bytes zero-filled as the uuid; false (all zeros, a count of 0) without one.
bool BuildId(const dl_phdr_info* info, uint8_t uuid[16], uint8_t id[kMaxBuildIdSize],
             uint32_t* idSize);

// True when one of the PT_LOAD segments of the program headers, moved by `slide`, holds the
// address.
bool SegmentsHold(uint64_t slide, const ElfW(Phdr) * headers, uint32_t count, uint64_t address);

} // namespace Platform::Dyld::System_Dyld
