// Symbols: address to module and demangled symbol name, demangling, and the address of a symbol of
// a loaded image by name.
#include "quaver/DebugHelp.h"
#include "quaver/Internal.h"

#include "Platform/Dyld/Images.h"
#include "Platform/Dyld/Symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <limits.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace quaver {

using System_quaver::CopyText;

void dbghelp_get_symbol(uint64_t address, dbghelp_symbol* symbol)
{
    if (symbol == nullptr) {
        return;
    }
    memset(symbol, 0, sizeof(*symbol));
    Platform::Dyld::ImageFacts image;
    if (!Platform::Dyld::ImageContaining(address, &image)) {
        return;
    }
    char path[1025];
    Platform::Dyld::ImagePath(image, path, sizeof(path));
    dbghelp_get_image_identifier(dbghelp_get_image_bundle(path), path, symbol->moduleIdentifier,
                                 sizeof(symbol->moduleIdentifier));
    symbol->moduleIndex = image.index;
    // The nearest symbol below the address holds it only when the address is inside the
    // symbol's size (a symbol without a size is taken as it is).
    Platform::Dyld::SymbolFacts nearest;
    if (Platform::Dyld::NearestSymbol(address, &nearest) && nearest.name[0] != '\0' &&
        address >= nearest.start && (nearest.size == 0 || address - nearest.start < nearest.size)) {
        dbghelp_demangle(nearest.name, symbol->name, sizeof(symbol->name));
        symbol->offset = address - nearest.start;
    }
}

uint64_t dbghelp_frame_lookup_address(const dbghelp_stack_frame* frame)
{
    if (frame == nullptr) {
        return 0;
    }
    return frame->returnAddress != 0 && frame->pc != 0 ? frame->pc - 1 : frame->pc;
}

void dbghelp_get_frame_symbol(const dbghelp_stack_frame* frame, dbghelp_symbol* symbol)
{
    if (symbol == nullptr) {
        return;
    }
    if (frame == nullptr) {
        memset(symbol, 0, sizeof(*symbol));
        return;
    }
    const uint64_t lookup = dbghelp_frame_lookup_address(frame);
    dbghelp_get_symbol(lookup, symbol);
    if (symbol->name[0] != '\0') {
        symbol->offset += frame->pc - lookup;
    }
}

uint64_t dbghelp_get_module_relative_address(uint64_t address)
{
    Platform::Dyld::ImageFacts image;
    if (!Platform::Dyld::ImageContaining(address, &image)) {
        return 0;
    }
    return address - image.loadAddress;
}

bool dbghelp_demangle(const char* name, char* buffer, uint32_t size)
{
    if (size == 0) {
        return true;
    }
    if (buffer == nullptr) {
        return false;
    }
    if (name == nullptr || name[0] == '\0') {
        buffer[0] = '\0';
        return true;
    }
    // A name with two leading underscores carries one more than the mangling; only mangled symbol
    // names ("_Z...") go to the demangler, which would otherwise read plain names as type codes.
    const char* mangled = name[0] == '_' && name[1] == '_' ? name + 1 : name;
    if (mangled[0] == '_' && mangled[1] == 'Z') {
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        if (status == 0 && demangled != nullptr) {
            CopyText(buffer, size, demangled);
            free(demangled);
            return true;
        }
        free(demangled);
    }
    CopyText(buffer, size, name);
    return false;
}

void* dbghelp_find_symbol_address(const char* imagePath, const char* name)
{
    if (imagePath == nullptr || name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    // 1. The loader's own lookup, when the image is loaded (never loading it).
    if (void* handle = dlopen(imagePath, RTLD_NOLOAD | RTLD_LAZY | RTLD_LOCAL)) {
        void* address = dlsym(handle, name);
        dlclose(handle);
        if (address != nullptr) {
            return address;
        }
    }
    // 2. The image's dynamic symbol table (the loader does not open the main program by path).
    struct Search
    {
        char wanted[PATH_MAX];
        const char* name;
        void* address;
    } search;
    if (realpath(imagePath, search.wanted) == nullptr) {
        CopyText(search.wanted, sizeof(search.wanted), imagePath);
    }
    search.name = name;
    search.address = nullptr;
    Platform::Dyld::ForEachImage(
        [](const Platform::Dyld::ImageFacts& image, void* context) {
            auto* s = static_cast<Search*>(context);
            char path[PATH_MAX];
            if (!Platform::Dyld::ImagePath(image, path, sizeof(path)) ||
                strcasecmp(path, s->wanted) != 0) {
                return true;
            }
            Platform::Dyld::SymbolFacts symbol;
            if (Platform::Dyld::FindImageSymbol(image, s->name, &symbol)) {
                s->address = reinterpret_cast<void*>(symbol.start);
            }
            return false;
        },
        &search);
    return search.address;
}

} // namespace quaver
