// Facts read from the program headers of a loaded ELF image (internal to the Dyld stand-in).
#pragma once

#include <link.h>

#include <cstdint>

namespace Platform::Dyld::System_Dyld {

// The address of the ELF header: the lowest PT_LOAD segment's address less its file offset.
uint64_t HeaderAddress(const dl_phdr_info* info);

// The end (one past the last byte) of the last executable PT_LOAD segment; 0 when there is none.
uint64_t TextEnd(const dl_phdr_info* info);

// The first 16 bytes of the GNU build-id note, zero-filled; false (all zeros) without one.
bool BuildId(const dl_phdr_info* info, uint8_t uuid[16]);

// True when one of the PT_LOAD segments of the program headers, moved by `slide`, holds the
// address.
bool SegmentsHold(uint64_t slide, const ElfW(Phdr) * headers, uint32_t count, uint64_t address);

} // namespace Platform::Dyld::System_Dyld
