// Symbol lookups by name and by address over the dynamic symbol tables of loaded images.
#include "Platform/Dyld/Symbols.h"

#include "Platform/Mach/Memory.h"

#include <elf.h>
#include <link.h>

#include <cstring>

namespace Platform::Dyld {

namespace {

using Platform::Mach::ReadMemory;

// Where an image's dynamic tables lie in memory.
struct DynamicTables
{
    // An address of 0 means that the dynamic section did not name that table. A stringsSize of 0
    // means the size is unknown, and the lookups then skip their bounds check on name offsets.
    uint64_t symbols = 0;
    uint64_t strings = 0;
    uint64_t stringsSize = 0;
    uint64_t gnuHash = 0;
    uint64_t sysvHash = 0;
    uint64_t symbolEntrySize = sizeof(ElfW(Sym));
};

// The loader relocates the addresses of the dynamic section in place for most images; for those
// it leaves alone (a read-only dynamic section, as in the vDSO) they are still image-relative.
uint64_t TableAddress(const ImageFacts& image, uint64_t value)
{
    // An absolute address inside the image cannot lie below its ELF header, so a smaller value
    // must still be relative. With the image at 0x7f0000000000, a value of 0x3c8 gets the slide
    // added. An executable linked at 0x400000 has a slide of 0, and its values stay as they are.
    return value < image.loadAddress ? value + image.slide : value;
}

bool ReadDynamicTables(const ImageFacts& image, DynamicTables* tables)
{
    uint64_t dynamic = 0;
    for (uint32_t i = 0; i < image.programHeaderCount; ++i) {
        if (image.programHeaders[i].p_type == PT_DYNAMIC) {
            dynamic = image.slide + image.programHeaders[i].p_vaddr;
            break;
        }
    }
    if (dynamic == 0) {
        return false;
    }
    // The bound ends the walk when a damaged section has no DT_NULL. A failed read ends it as
    // well, and the entries found so far are judged by the check at the end.
    for (uint32_t i = 0; i < 4096; ++i) {
        ElfW(Dyn) entry;
        if (!ReadMemory(dynamic + i * sizeof(entry), &entry, sizeof(entry)) ||
            entry.d_tag == DT_NULL) {
            break;
        }
        const uint64_t value = entry.d_un.d_ptr;
        switch (entry.d_tag) {
        case DT_SYMTAB:
            tables->symbols = TableAddress(image, value);
            break;
        case DT_STRTAB:
            tables->strings = TableAddress(image, value);
            break;
        case DT_STRSZ:
            tables->stringsSize = entry.d_un.d_val;
            break;
        case DT_GNU_HASH:
            tables->gnuHash = TableAddress(image, value);
            break;
        case DT_HASH:
            tables->sysvHash = TableAddress(image, value);
            break;
        case DT_SYMENT:
            tables->symbolEntrySize = entry.d_un.d_val;
            break;
        default:
            break;
        }
    }
    // One hash table is enough, since the lookups and SymbolCount can work from either. An entry
    // size of 0 would make all indexes read the same symbol.
    return tables->symbols != 0 && tables->strings != 0 &&
           (tables->gnuHash != 0 || tables->sysvHash != 0) && tables->symbolEntrySize != 0;
}

// The hash that the linker stored in DT_GNU_HASH, so it must match bit for bit: times 33 plus the
// byte, wrapping at 32 bits. "a" gives 5381 * 33 + 97 = 177670. Bytes are taken as unsigned,
// because a negative char would change the result.
uint32_t GnuHash(const char* name)
{
    uint32_t hash = 5381;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c) {
        hash = hash * 33 + *c;
    }
    return hash;
}

// The hash behind DT_HASH. Four bits are shifted in per character; whatever reaches the top four
// bits is folded back into bits 4 to 7 and cleared, so the result stays below 2^28. "ab" gives
// 0x61, then 0x610 + 0x62 = 0x672.
uint32_t SysvHash(const char* name)
{
    uint32_t hash = 0;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c) {
        hash = (hash << 4) + *c;
        const uint32_t high = hash & 0xF0000000u;
        if (high != 0) {
            hash ^= high >> 24;
        }
        hash &= ~high;
    }
    return hash;
}

// Checks symbol `index` against the name; fills `symbol` when it is a defined symbol of that name.
bool MatchSymbol(const ImageFacts& image, const DynamicTables& tables, uint64_t index,
                 const char* name, size_t nameLength, SymbolFacts* symbol)
{
    ElfW(Sym) entry;
    if (!ReadMemory(tables.symbols + index * tables.symbolEntrySize, &entry, sizeof(entry))) {
        return false;
    }
    // An undefined entry is a name this image imports; accepting it would answer with an image
    // that does not hold the symbol.
    if (entry.st_shndx == SHN_UNDEF || entry.st_value == 0) {
        return false;
    }
    // The terminator has to fit as well: in a table of 100 bytes, a name of 4 characters at offset
    // 95 ends with its terminator at 99 and passes, while one of 5 does not.
    if (tables.stringsSize != 0 && entry.st_name + nameLength >= tables.stringsSize) {
        return false;
    }
    // Compare the stored name and its terminator with the wanted one, piece by piece: equal
    // names end at the same place.
    char stored[256];
    // A name of 300 characters is compared as 301 bytes, in pieces of 256 and 45, so a fixed stack
    // buffer serves names of any length.
    for (size_t done = 0; done < nameLength + 1; done += sizeof(stored)) {
        const size_t left = nameLength + 1 - done;
        const size_t piece = left < sizeof(stored) ? left : sizeof(stored);
        if (!ReadMemory(tables.strings + entry.st_name + done, stored, piece) ||
            memcmp(stored, name + done, piece) != 0) {
            return false;
        }
    }
    // The name points into the image's own string table; nothing is copied.
    symbol->name = reinterpret_cast<const char*>(tables.strings + entry.st_name);
    symbol->start = image.slide + entry.st_value;
    symbol->size = entry.st_size;
    return true;
}

// Hashes the name to a bucket, which gives the first symbol of a chain, then follows consecutive
// symbols until one matches or the chain ends. The bloom filter is stepped over unread: it only
// rejects absent names sooner, so the answer is the same without it.
bool LookUpGnu(const ImageFacts& image, const DynamicTables& tables, const char* name,
               size_t nameLength, SymbolFacts* symbol)
{
    uint32_t header[4]; // bucket count, first hashed symbol, bloom words, bloom shift
    if (!ReadMemory(tables.gnuHash, header, sizeof(header)) || header[0] == 0) {
        return false;
    }
    const uint32_t bucketCount = header[0];
    const uint32_t firstSymbol = header[1];
    // The table is laid out as header, bloom words of address size, 4-byte buckets, then one
    // 4-byte hash for each hashed symbol.
    const uint64_t buckets =
        tables.gnuHash + sizeof(header) + uint64_t{header[2]} * sizeof(ElfW(Addr));
    const uint64_t chains = buckets + uint64_t{bucketCount} * 4;
    const uint32_t hash = GnuHash(name);
    uint32_t index = 0;
    // An empty bucket holds 0, which is below the first hashed symbol. This test also keeps index
    // - firstSymbol from wrapping in the loop.
    if (!ReadMemory(buckets + uint64_t{hash % bucketCount} * 4, &index, sizeof(index)) ||
        index < firstSymbol) {
        return false;
    }
    // A chain whose end mark is damaged would otherwise run on for as long as memory can be read.
    for (uint32_t guard = 0; guard < (1u << 24); ++guard, ++index) {
        uint32_t chainHash = 0;
        // Symbols before firstSymbol have no hash stored, so the chain array starts at that one:
        // with firstSymbol 10, symbol 12 has its hash 8 bytes in.
        if (!ReadMemory(chains + uint64_t{index - firstSymbol} * 4, &chainHash,
                        sizeof(chainHash))) {
            return false;
        }
        // The low bit of a stored hash marks the end of the chain and is not part of the hash, so
        // it is set on both sides before comparing. Different names can share a hash, which is why
        // MatchSymbol still compares the text.
        if ((chainHash | 1) == (hash | 1) &&
            MatchSymbol(image, tables, index, name, nameLength, symbol)) {
            return true;
        }
        // Tested after the match, because the symbol carrying the end mark belongs to the chain
        // too.
        if ((chainHash & 1) != 0) {
            return false;
        }
    }
    return false;
}

bool LookUpSysv(const ImageFacts& image, const DynamicTables& tables, const char* name,
                size_t nameLength, SymbolFacts* symbol)
{
    uint32_t header[2]; // bucket count, chain count
    if (!ReadMemory(tables.sysvHash, header, sizeof(header)) || header[0] == 0) {
        return false;
    }
    const uint64_t buckets = tables.sysvHash + sizeof(header);
    const uint64_t chains = buckets + uint64_t{header[0]} * 4;
    uint32_t index = 0;
    if (!ReadMemory(buckets + uint64_t{SysvHash(name) % header[0]} * 4, &index, sizeof(index))) {
        return false;
    }
    // Here a chain is a linked list: the entry at a symbol's index holds the index of the next
    // one, and STN_UNDEF ends it. No proper chain has more links than there are symbols, so the
    // guard ends a list that loops back on itself.
    for (uint32_t guard = 0; index != STN_UNDEF && index < header[1] && guard < header[1];
         ++guard) {
        if (MatchSymbol(image, tables, index, name, nameLength, symbol)) {
            return true;
        }
        if (!ReadMemory(chains + uint64_t{index} * 4, &index, sizeof(index))) {
            return false;
        }
    }
    return false;
}

// The number of entries of the dynamic symbol table: the chain count of the System V hash, or
// one past the last symbol the GNU hash chains reach.
uint64_t SymbolCount(const DynamicTables& tables)
{
    if (tables.sysvHash != 0) {
        uint32_t header[2]; // bucket count, chain count
        return ReadMemory(tables.sysvHash, header, sizeof(header)) ? header[1] : 0;
    }
    uint32_t header[4]; // bucket count, first hashed symbol, bloom words, bloom shift
    if (!ReadMemory(tables.gnuHash, header, sizeof(header))) {
        return 0;
    }
    const uint64_t buckets =
        tables.gnuHash + sizeof(header) + uint64_t{header[2]} * sizeof(ElfW(Addr));
    const uint64_t chains = buckets + uint64_t{header[0]} * 4;
    uint32_t last = 0;
    uint32_t values[256];
    // Looks for the highest symbol that starts a bucket, reading 256 buckets at a time to save
    // reads. GNU hashed symbols are sorted by bucket, so that symbol starts the last chain of the
    // table.
    for (uint32_t first = 0; first < header[0]; first += 256) {
        const uint32_t batch = header[0] - first < 256 ? header[0] - first : 256;
        if (!ReadMemory(buckets + uint64_t{first} * 4, values, uint64_t{batch} * 4)) {
            return 0;
        }
        for (uint32_t i = 0; i < batch; ++i) {
            last = values[i] > last ? values[i] : last;
        }
    }
    // No bucket is in use, so the table has just the symbols that come before the hashed ones.
    if (last < header[1]) {
        return header[1];
    }
    // The chain of the last bucket ends with the last symbol: its hash has the low bit set.
    for (uint32_t guard = 0; guard < (1u << 24); ++guard, ++last) {
        uint32_t chainHash = 0;
        if (!ReadMemory(chains + uint64_t{last - header[1]} * 4, &chainHash, sizeof(chainHash))) {
            // Symbols before this one were reached, so the count stops short of the hash that
            // could not be read.
            return last;
        }
        if ((chainHash & 1) != 0) {
            return uint64_t{last} + 1;
        }
    }
    return last;
}

} // namespace

bool FindImageSymbol(const ImageFacts& image, const char* name, SymbolFacts* symbol)
{
    if (name == nullptr || name[0] == '\0' || symbol == nullptr) {
        return false;
    }
    DynamicTables tables;
    if (!ReadDynamicTables(image, &tables)) {
        return false;
    }
    const size_t nameLength = strlen(name);
    // The GNU table is preferred when an image has both, and a miss there is final: the System V
    // table is not tried after it.
    if (tables.gnuHash != 0) {
        return LookUpGnu(image, tables, name, nameLength, symbol);
    }
    return LookUpSysv(image, tables, name, nameLength, symbol);
}

bool FindProcessSymbol(const char* name, SymbolFacts* symbol)
{
    struct Search
    {
        const char* name;
        SymbolFacts* symbol;
        bool found;
    } search{name, symbol, false};
    ForEachImage(
        [](const ImageFacts& image, void* context) {
            auto* s = static_cast<Search*>(context);
            // The visitor goes on while nothing is found, so an image that merely imports the name
            // is passed over and the first definition ends the walk.
            s->found = FindImageSymbol(image, s->name, s->symbol);
            return !s->found;
        },
        &search);
    return search.found;
}

// Finds the image, then scans its whole symbol table, since the hash tables help only with names.
// The cost grows with the number of symbols, and the stack holds one batch of 64 entries at a
// time.
bool NearestSymbol(uint64_t address, SymbolFacts* symbol)
{
    if (symbol == nullptr) {
        return false;
    }
    ImageFacts image;
    DynamicTables tables;
    if (!ImageContaining(address, &image) || !ReadDynamicTables(image, &tables)) {
        return false;
    }
    const uint64_t count = SymbolCount(tables);
    // The symbol whose extent holds the address (one without a size only at its very start); of
    // two, the higher start wins.
    bool found = false;
    ElfW(Sym) best{};
    ElfW(Sym) entries[64];
    for (uint64_t first = 0; first < count; first += sizeof(entries) / sizeof(entries[0])) {
        const uint64_t left = count - first;
        const uint64_t batch = left < sizeof(entries) / sizeof(entries[0])
                                   ? left
                                   : sizeof(entries) / sizeof(entries[0]);
        // The batch is read as an array of ElfW(Sym), which is right only when the table uses that
        // same entry size. A failed read ends the scan but keeps the best symbol found so far.
        if (tables.symbolEntrySize != sizeof(ElfW(Sym)) ||
            !ReadMemory(tables.symbols + first * sizeof(ElfW(Sym)), entries,
                        batch * sizeof(ElfW(Sym)))) {
            break;
        }
        for (uint64_t i = 0; i < batch; ++i) {
            const ElfW(Sym)& entry = entries[i];
            const unsigned type = ELF64_ST_TYPE(entry.st_info);
            // These entries have no place in the image to compare with: an absolute value does not
            // move with the slide, a TLS value is an offset into a thread's block, and section and
            // file entries name no code or data.
            if (entry.st_shndx == SHN_UNDEF || entry.st_shndx == SHN_ABS || entry.st_value == 0 ||
                type == STT_TLS || type == STT_SECTION || type == STT_FILE) {
                continue;
            }
            const uint64_t start = image.slide + entry.st_value;
            // A symbol at 0x1000 with size 0x20 holds 0x101f but not 0x1020.
            const bool holds =
                start <= address &&
                (entry.st_size != 0 ? address - start < entry.st_size : address == start);
            // The comparison is strict, so of several names for the same start the first in the
            // table is kept.
            if (holds && (!found || entry.st_value > best.st_value)) {
                best = entry;
                found = true;
            }
        }
    }
    if (!found || (tables.stringsSize != 0 && best.st_name >= tables.stringsSize)) {
        return false;
    }
    char first;
    // Reading one byte shows that the name starts in readable memory before its pointer is handed
    // out; the result is filled in only after this.
    if (!ReadMemory(tables.strings + best.st_name, &first, 1)) {
        return false;
    }
    symbol->name = reinterpret_cast<const char*>(tables.strings + best.st_name);
    symbol->start = image.slide + best.st_value;
    symbol->size = best.st_size;
    return true;
}

} // namespace Platform::Dyld
