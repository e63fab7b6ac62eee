// Symbols of the loaded images: the loader's nearest-symbol query and lookups by name in an
// image's dynamic symbol table.
//
// The dynamic symbol table is found through the image's PT_DYNAMIC segment (DT_SYMTAB, DT_STRTAB
// and DT_GNU_HASH, or DT_HASH for older images) and searched by the hash; names are compared as
// they are stored, without a leading '_'. Only the exported symbols of an image are in that table:
// executables whose functions should be found link with exported symbols. Every table read goes
// through the safe memory read. Nothing here uses the heap.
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

// The loader's nearest symbol at or below the address (dladdr1 with the symbol entry, which
// gives its size); false when the loader knows no image or no symbol for the address.
bool NearestSymbol(uint64_t address, SymbolFacts* symbol);

} // namespace Platform::Dyld
