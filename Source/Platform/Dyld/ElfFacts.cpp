// ELF facts of a loaded image. Notes are read through the safe memory read, since a note segment
// is not always inside a mapped segment.
#include "Platform/Dyld/ElfFacts.h"

#include "Platform/Mach/Memory.h"

#include <elf.h>

#include <cstring>

namespace Platform::Dyld::System_Dyld {

namespace {

constexpr uint32_t k_GnuBuildIdType = NT_GNU_BUILD_ID;

// The mask works only for an alignment that is a power of two, where alignment - 1 is a run of low
// one bits: with 4, a value of 5 becomes 8 and 8 stays 8.
uint64_t AlignUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

// Looks for the build-id note in one PT_NOTE segment.
bool BuildIdInNotes(uint64_t address, uint64_t size, uint64_t alignment, uint8_t* id,
                    uint32_t* idSize)
{
    uint64_t offset = 0;
    // A tail too short for a whole note header ends the walk instead of being read as a note.
    while (offset + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        if (!Platform::Mach::ReadMemory(address + offset, &header, sizeof(header))) {
            return false;
        }
        const uint64_t nameOffset = offset + sizeof(header);
        const uint64_t descOffset = nameOffset + AlignUp(header.n_namesz, alignment);
        const uint64_t next = descOffset + AlignUp(header.n_descsz, alignment);
        // The sizes come from the note itself, so one that would run past the segment ends the
        // search here, before its name or description is read.
        if (next > size || next <= offset) {
            return false;
        }
        char name[4];
        // The length is tested before the name is read; the four bytes compared include the
        // terminator of "GNU".
        if (header.n_type == k_GnuBuildIdType && header.n_namesz == 4 &&
            Platform::Mach::ReadMemory(address + nameOffset, name, sizeof(name)) &&
            memcmp(name, "GNU", 4) == 0) {
            // A longer id is cut to what the caller's buffer holds, and idSize then tells the
            // bytes stored, not the note's own count.
            const uint64_t length =
                header.n_descsz < kMaxBuildIdSize ? header.n_descsz : kMaxBuildIdSize;
            if (length == 0 || !Platform::Mach::ReadMemory(address + descOffset, id, length)) {
                return false;
            }
            *idSize = static_cast<uint32_t>(length);
            return true;
        }
        offset = next;
    }
    return false;
}

} // namespace

uint64_t HeaderAddress(const dl_phdr_info* info)
{
    bool found = false;
    uint64_t lowest = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) {
            continue;
        }
        // This is where byte 0 of the file would lie, judged from this segment. One at 0x3d90 with
        // file offset 0x2d90 gives 0x1000, while one at 0 with offset 0 gives 0, so the lowest
        // result is taken.
        const uint64_t start = header.p_vaddr - header.p_offset;
        if (!found || start < lowest) {
            lowest = start;
            found = true;
        }
    }
    return found ? info->dlpi_addr + lowest : info->dlpi_addr;
}

uint64_t TextEnd(const dl_phdr_info* info)
{
    uint64_t end = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0) {
            // A later executable segment replaces an earlier one; ELF lists PT_LOAD entries by
            // ascending address, so the last one ends highest.
            end = info->dlpi_addr + header.p_vaddr + header.p_memsz;
        }
    }
    return end;
}

bool BuildId(const dl_phdr_info* info, uint8_t uuid[16], uint8_t id[kMaxBuildIdSize],
             uint32_t* idSize)
{
    memset(uuid, 0, 16);
    memset(id, 0, kMaxBuildIdSize);
    *idSize = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE) {
            continue;
        }
        const uint64_t alignment = header.p_align == 8 ? 8 : 4;
        if (BuildIdInNotes(info->dlpi_addr + header.p_vaddr, header.p_memsz, alignment, id,
                           idSize)) {
            memcpy(uuid, id, *idSize < 16 ? *idSize : 16);
            return true;
        }
        // Whatever a failed attempt left in the buffer must not reach the next segment or a false
        // result, which promises zeros.
        memset(id, 0, kMaxBuildIdSize);
        *idSize = 0;
    }
    return false;
}

bool SegmentsHold(uint64_t slide, const ElfW(Phdr) * headers, uint32_t count, uint64_t address)
{
    for (uint32_t i = 0; i < count; ++i) {
        const ElfW(Phdr)& header = headers[i];
        if (header.p_type != PT_LOAD) {
            continue;
        }
        const uint64_t start = slide + header.p_vaddr;
        // Subtracting after the first test avoids the sum start + p_memsz, which could wrap.
        // p_memsz also counts the zero-filled part that the file does not store.
        if (address >= start && address - start < header.p_memsz) {
            return true;
        }
    }
    return false;
}

} // namespace Platform::Dyld::System_Dyld
