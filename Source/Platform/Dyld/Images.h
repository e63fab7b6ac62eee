// Loaded images of the own process: the stand-in for the dynamic loader's image list.
//
// Images are listed with dl_iterate_phdr in the loader's order; an image's index is its position in
// that list. The facts of an image come from its ELF program headers in memory: the load address
// is the address of its ELF header, the text size runs from there to the end of its last executable
// PT_LOAD segment, its build id is the whole description of its GNU build-id note, in the byte
// order the note stores (the order readelf -n prints), and its uuid is the first 16 bytes of that
// id (zeros when it has none). Nothing here uses the heap.
#pragma once

#include <link.h>

#include <cstdint>

namespace Platform::Dyld {

// The longest build id kept (a SHA-1 id has 20 bytes, an MD5 or UUID id 16).
constexpr uint32_t kMaxBuildIdSize = 64;

struct ImageFacts
{
    uint32_t index;
    uint64_t loadAddress;             // the ELF header
    uint64_t slide;                   // what the loader added to the image's virtual addresses
    uint64_t textSize;                // load address to the end of the last executable segment
    uint8_t uuid[16];                 // GNU build id, cut or padded with zeros to 16 bytes
    uint8_t buildId[kMaxBuildIdSize]; // the whole GNU build id
    uint32_t buildIdSize;             // its bytes; 0 when the image has none
    bool isMainProgram;               // the executable itself (the loader lists it without a name)
    const char* loaderName;           // the name the loader keeps ("" for the main program)
    const ElfW(Phdr) * programHeaders;
    uint32_t programHeaderCount;
};

// Calls `visit` for each loaded image in the loader's order until it answers false. The facts
// (and the names and headers they point to) are valid while the image stays loaded.
void ForEachImage(bool (*visit)(const ImageFacts& image, void* context), void* context);

uint32_t ImageCount();

// The image at a position of the loader's list; false when there is none.
bool ImageAt(uint32_t index, ImageFacts* facts);

// The image one of whose loaded segments holds the address; false when none does.
bool ImageContaining(uint64_t address, ImageFacts* facts);

// The real path of an image: /proc/self/exe resolved for the main program, else the loader's
// name resolved with realpath (the name itself when it cannot be resolved, as for the vDSO).
// False, with an empty buffer, for an image without a name.
bool ImagePath(const ImageFacts& image, char* buffer, uint32_t size);

// The version number packed 16.8.8 from a file name ending in ".so.X", ".so.X.Y" or ".so.X.Y.Z"
// (missing parts are 0); 0 for any other name.
uint32_t VersionFromFileName(const char* name);

} // namespace Platform::Dyld
