// Symbols of the loaded images: the nearest symbol of an address and lookups by name in an
// image's dynamic symbol table.
//
// The dynamic symbol table is found through the image's PT_DYNAMIC segment (DT_SYMTAB, DT_STRTAB
// and DT_GNU_HASH, or DT_HASH for older images) and searched by the hash; names are compared as
// they are stored, without a leading '_'. Only the exported symbols of an image are in that table:
// executables whose functions should be found link with exported symbols. Every table read goes
// through the safe memory read, and nothing here takes the loader's lock: a crash report that
// names the frames of a thread which faulted inside the loader (a library constructor that dlopen
// runs) must not wait for that thread. Nothing here uses the heap.
#pragma once

#include <cstdint>

#include "Platform/Dyld/Images.h"

namespace Platform::Dyld {

struct SymbolFacts
{
    const char* name; // the loader's string, valid while the image stays loaded
    uint64_t start;
    uint64_t size; // 0 when the image does not say
};

// The symbol defined by this image under this name; false when it defines none.
bool FindImageSymbol(const ImageFacts& image, const char* name, SymbolFacts* symbol);

// The first image in the loader's order that defines the name.
bool FindProcessSymbol(const char* name, SymbolFacts* symbol);

// The dynamic symbol of the image holding the address whose extent holds the address (a symbol
// without a size, 0, only at its very start; of two, the one that starts higher); false when no
// image holds the address or no symbol of its table does.
bool NearestSymbol(uint64_t address, SymbolFacts* symbol);

} // namespace Platform::Dyld
