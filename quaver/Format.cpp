// One-line formats of a stack frame's symbol and of a module, as crash reports print them.
#include "quaver/DebugHelp.h"
#include "quaver/Internal.h"

#include <cstring>

namespace quaver {

using System_quaver::Append;

namespace {

constexpr int k_IdentifierColumn = 36;
constexpr int k_VersionColumn = 11;

// Spaces for the part of `width` that `length` leaves.
void Pad(char* buffer, uint64_t size, uint64_t* used, size_t length, int width)
{
    // Text as wide as the column or wider gets no padding. The test also keeps the width positive:
    // a length of 40 in a column of 36 would give -4, which printf takes as left-justified in 4
    // columns.
    if (length < static_cast<size_t>(width)) {
        Append(buffer, size, used, "%*s", width - static_cast<int>(length), "");
    }
}

} // namespace

void dbghelp_format_symbol(char* buffer, uint64_t size, uint64_t address, uint32_t depth,
                           const dbghelp_symbol* symbol)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    // Leaves a valid empty string before anything is appended.
    buffer[0] = '\0';
    uint64_t used = 0;
    Append(buffer, size, &used, "%3u 0x%016llX", depth, static_cast<unsigned long long>(address));
    const char* identifier = symbol != nullptr ? symbol->moduleIdentifier : "";
    // With a null symbol the identifier is the empty literal; sizeof does not evaluate its
    // operand, so the pointer is not followed.
    const size_t identifierLength = strnlen(identifier, sizeof(symbol->moduleIdentifier));
    if (identifierLength > 0) {
        Append(buffer, size, &used, " \"%.*s\"", static_cast<int>(identifierLength), identifier);
    }
    Pad(buffer, size, &used, identifierLength, k_IdentifierColumn);
    // Tested after the padding, so a line without a name ends in spaces.
    if (symbol == nullptr || symbol->name[0] == '\0') {
        return;
    }
    // The precision bounds the read to the array, even if no terminator fits in it.
    Append(buffer, size, &used, " %.*s", static_cast<int>(sizeof(symbol->name)), symbol->name);
    if (symbol->offset != 0) {
        Append(buffer, size, &used, " + %llu", static_cast<unsigned long long>(symbol->offset));
    }
    if (symbol->file[0] != '\0') {
        Append(buffer, size, &used, " (%.*s:%u)", static_cast<int>(sizeof(symbol->file)),
               symbol->file, symbol->line);
    }
}

void dbghelp_format_module(char* buffer, uint64_t size, const dbghelp_module* module)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    buffer[0] = '\0';
    if (module == nullptr) {
        return;
    }
    uint64_t used = 0;
    // The end address is inclusive: a load address of 0x1000 with a text size of 0x200 prints
    // 0x11FF.
    Append(buffer, size, &used, "0x%016llX - 0x%016llX",
           static_cast<unsigned long long>(module->loadAddress),
           static_cast<unsigned long long>(module->loadAddress + module->textSize - 1));
    const size_t identifierLength = strnlen(module->identifier, sizeof(module->identifier));
    Append(buffer, size, &used, " \"%.*s\"", static_cast<int>(identifierLength),
           module->identifier);
    Pad(buffer, size, &used, identifierLength, k_IdentifierColumn);
    const size_t versionLength = strnlen(module->version, sizeof(module->version));
    Append(buffer, size, &used, " (%.*s)", static_cast<int>(versionLength), module->version);
    // The parentheses are not counted: version 1.2.3 has 5 characters and is followed by 6 spaces.
    Pad(buffer, size, &used, versionLength, k_VersionColumn);
    // Sixteen bytes in stored order, grouped 4-2-2-2-6.
    const uint8_t* u = module->uuid;
    Append(buffer, size, &used,
           " <%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X>", u[0], u[1],
           u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
           u[15]);
    Append(buffer, size, &used, " \"%.*s\"", static_cast<int>(sizeof(module->path)), module->path);
    // The whole build id as the image stores it (the order readelf -n prints).
    if (module->buildIdSize != 0) {
        Append(buffer, size, &used, "%s", " build-id:");
        // The recorded size may exceed the array, so the loop stops at whichever is smaller; each
        // byte becomes two lowercase digits.
        const uint32_t count = module->buildIdSize < sizeof(module->buildId)
                                   ? module->buildIdSize
                                   : static_cast<uint32_t>(sizeof(module->buildId));
        for (uint32_t i = 0; i < count; ++i) {
            Append(buffer, size, &used, "%02x", module->buildId[i]);
        }
    }
}

} // namespace quaver
