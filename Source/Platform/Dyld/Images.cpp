// Image list over dl_iterate_phdr, image paths and version numbers from file names.
#include "Platform/Dyld/Images.h"

#include "Platform/Dyld/ElfFacts.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>

namespace Platform::Dyld {

namespace {

// The state that ForEachImage hands through the one void pointer of dl_iterate_phdr. It lives on
// the stack of ForEachImage for the length of the walk.
struct Iteration
{
    bool (*visit)(const ImageFacts&, void*);
    void* context;
    uint32_t index;
    const ElfW(Phdr) * mainHeaders;
};

// Gathers the facts of one image on the stack and hands them to the visitor, so a visitor that
// wants to keep them must copy the struct, as ImageAt and ImageContaining do.
int IterateOne(dl_phdr_info* info, size_t, void* raw)
{
    auto* iteration = static_cast<Iteration*>(raw);
    ImageFacts facts;
    facts.index = iteration->index++;
    facts.loadAddress = System_Dyld::HeaderAddress(info);
    facts.slide = info->dlpi_addr;
    const uint64_t textEnd = System_Dyld::TextEnd(info);
    // TextEnd answers 0 for an image without an executable segment; the comparison turns that into
    // a size of 0 instead of a huge wrapped difference.
    facts.textSize = textEnd > facts.loadAddress ? textEnd - facts.loadAddress : 0;
    // The result can be ignored because BuildId zeroes its outputs when it finds no note.
    System_Dyld::BuildId(info, facts.uuid, facts.buildId, &facts.buildIdSize);
    facts.isMainProgram = info->dlpi_phdr == iteration->mainHeaders;
    facts.loaderName = info->dlpi_name != nullptr ? info->dlpi_name : "";
    facts.programHeaders = info->dlpi_phdr;
    facts.programHeaderCount = info->dlpi_phnum;
    // The two conventions are opposite: the visitor answers true to go on, while dl_iterate_phdr
    // stops at a nonzero value.
    return iteration->visit(facts, iteration->context) ? 0 : 1;
}

// Cuts the text to fit and ends it with a terminator: "libc" in a buffer of 4 becomes "lib". The
// size must not be 0, since size - 1 would wrap; ImagePath rejects that before calling.
void CopyText(char* buffer, uint32_t size, const char* text)
{
    const size_t length = strlen(text);
    const size_t copied = length < size - 1 ? length : size - 1;
    memcpy(buffer, text, copied);
    buffer[copied] = '\0';
}

// Reads a decimal number of at most nine digits; false when there is none.
bool ParseNumber(const char*& text, uint32_t* value)
{
    if (*text < '0' || *text > '9') {
        return false;
    }
    uint32_t result = 0;
    int digits = 0;
    while (*text >= '0' && *text <= '9') {
        // Nine digits reach at most 999999999, which fits in 32 bits, so the sum below cannot
        // overflow. On this failure the text has already moved on, so a caller must give up rather
        // than parse again from there.
        if (++digits > 9) {
            return false;
        }
        result = result * 10 + static_cast<uint32_t>(*text - '0');
        ++text;
    }
    *value = result;
    return true;
}

} // namespace

void ForEachImage(bool (*visit)(const ImageFacts& image, void* context), void* context)
{
    if (visit == nullptr) {
        return;
    }
    // The kernel passes the address of the executable's program headers as AT_PHDR; IterateOne
    // knows the main program by that pointer, not by its name or its place in the list.
    Iteration iteration{visit, context, 0, reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR))};
    dl_iterate_phdr(IterateOne, &iteration);
}

uint32_t ImageCount()
{
    uint32_t count = 0;
    ForEachImage(
        [](const ImageFacts&, void* context) {
            ++*static_cast<uint32_t*>(context);
            return true;
        },
        &count);
    return count;
}

// Walks from the start of the list for each call. An index taken from an earlier walk may mean
// another image once libraries have been loaded or unloaded. The facts stay untouched when the
// answer is false.
bool ImageAt(uint32_t index, ImageFacts* facts)
{
    struct Search
    {
        uint32_t index;
        ImageFacts* facts;
        bool found;
    } search{index, facts, false};
    ForEachImage(
        [](const ImageFacts& image, void* context) {
            auto* s = static_cast<Search*>(context);
            if (image.index != s->index) {
                return true;
            }
            *s->facts = image;
            s->found = true;
            return false;
        },
        &search);
    return search.found;
}

bool ImageContaining(uint64_t address, ImageFacts* facts)
{
    struct Search
    {
        uint64_t address;
        ImageFacts* facts;
        bool found;
    } search{address, facts, false};
    ForEachImage(
        [](const ImageFacts& image, void* context) {
            auto* s = static_cast<Search*>(context);
            if (!System_Dyld::SegmentsHold(image.slide, image.programHeaders,
                                           image.programHeaderCount, s->address)) {
                return true;
            }
            *s->facts = image;
            s->found = true;
            return false;
        },
        &search);
    return search.found;
}

bool ImagePath(const ImageFacts& image, char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        return false;
    }
    buffer[0] = '\0';
    char resolved[PATH_MAX];
    if (image.isMainProgram) {
        // readlink writes no terminator, so one byte is held back for it.
        const ssize_t length = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
        if (length <= 0) {
            return false;
        }
        resolved[length] = '\0';
        CopyText(buffer, size, resolved);
        return true;
    }
    if (image.loaderName == nullptr || image.loaderName[0] == '\0') {
        return false;
    }
    if (realpath(image.loaderName, resolved) != nullptr) {
        CopyText(buffer, size, resolved);
    } else {
        CopyText(buffer, size, image.loaderName);
    }
    return true;
}

uint32_t VersionFromFileName(const char* name)
{
    if (name == nullptr) {
        return 0;
    }
    // The last ".so." of the name starts the suffix; everything after it must be numbers
    // separated by dots, one to three of them.
    const char* suffix = nullptr;
    // Stepping on by one character finds later matches too: for "a.so.1.so.2" the suffix is the
    // second one, and the version is 2.
    for (const char* cursor = strstr(name, ".so."); cursor != nullptr;
         cursor = strstr(cursor + 1, ".so.")) {
        suffix = cursor;
    }
    if (suffix == nullptr) {
        return 0;
    }
    const char* text = suffix + 4;
    uint32_t parts[3] = {0, 0, 0};
    int count = 0;
    for (;;) {
        // A fourth number fails here, and so does a dot with nothing after it, as in "libx.so.1.".
        if (count == 3 || !ParseNumber(text, &parts[count])) {
            return 0;
        }
        ++count;
        if (*text == '\0') {
            break;
        }
        if (*text != '.') {
            return 0;
        }
        ++text;
    }
    // "libx.so.1.2.3" gives 0x00010203 and "libx.so.6" gives 0x00060000. The masks keep a large
    // part from spilling into its neighbour's bits.
    return ((parts[0] & 0xFFFF) << 16) | ((parts[1] & 0xFF) << 8) | (parts[2] & 0xFF);
}

} // namespace Platform::Dyld
