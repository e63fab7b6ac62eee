// Loaded modules: records of the loaded images in ascending order of load address, image
// identifiers and versions, and bundles (none on this platform).
#include "quaver/DebugHelp.h"
#include "quaver/Internal.h"

#include "Platform/Dyld/Images.h"

#include <cstdio>
#include <cstring>

namespace quaver {

namespace {

// The module listing keeps its index lists on the stack; images past this count are left out.
constexpr uint32_t k_MaxImages = 1024;

} // namespace

// The null result can be passed on freely: the identifier and version functions ignore their
// bundle argument and work from the path alone.
dbghelp_bundle dbghelp_get_image_bundle(const char*)
{
    return nullptr;
}

// The identifier is the file name, so "/usr/lib/libm.so.6" gives "libm.so.6".
void dbghelp_get_image_identifier(dbghelp_bundle, const char* path, char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    System_quaver::CopyText(buffer, size, System_quaver::LastPathComponent(path));
}

void dbghelp_get_image_version(dbghelp_bundle, const char* path, char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    // The version is packed into one number, with the major part above bit 16 and 8 bits each for
    // the other two: 0x00020103 is printed as "2.1.3".
    const uint32_t version =
        Platform::Dyld::VersionFromFileName(System_quaver::LastPathComponent(path));
    buffer[0] = '\0';
    uint64_t used = 0;
    System_quaver::Append(buffer, size, &used, "%u.%u.%u", version >> 16, (version >> 8) & 0xFF,
                          version & 0xFF);
}

// Works in three passes: it collects the load addresses, sorts the chosen image numbers by them,
// and then looks up each image for the callback. The indices are positions in the loader's image
// order, not in the sorted output. Null indices or a count of 0 choose all collected images.
void dbghelp_enum_modules(dbghelp_module_callback callback, void* context, const uint32_t* indices,
                          uint32_t count)
{
    if (callback == nullptr) {
        return;
    }
    struct Table
    {
        uint64_t addresses[k_MaxImages];
        uint32_t count;
    } table;
    table.count = 0;
    Platform::Dyld::ForEachImage(
        [](const Platform::Dyld::ImageFacts& image, void* raw) {
            auto* t = static_cast<Table*>(raw);
            if (t->count == k_MaxImages) {
                return false;
            }
            t->addresses[t->count++] = image.loadAddress;
            return true;
        },
        &table);

    uint32_t order[k_MaxImages];
    uint32_t ordered = 0;
    if (indices != nullptr && count > 0) {
        for (uint32_t i = 0; i < count && ordered < k_MaxImages; ++i) {
            // A number outside the collected table is skipped, as its address slot was never
            // filled. A number given twice is kept and reported twice.
            if (indices[i] < table.count) {
                order[ordered++] = indices[i];
            }
        }
    } else {
        for (uint32_t i = 0; i < table.count; ++i) {
            order[ordered++] = i;
        }
    }
    // Insertion sort by header address; the lists are short.
    for (uint32_t i = 1; i < ordered; ++i) {
        // Only the numbers move; the address table stays in place. Addresses 0x5000, 0x1000 and
        // 0x3000 turn the order 0, 1, 2 into 1, 2, 0. The strict comparison leaves equal addresses
        // in their given order.
        const uint32_t index = order[i];
        uint32_t j = i;
        while (j > 0 && table.addresses[order[j - 1]] > table.addresses[index]) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = index;
    }

    for (uint32_t i = 0; i < ordered; ++i) {
        Platform::Dyld::ImageFacts image;
        char path[1025];
        // The first pass kept only addresses, so the facts are fetched again. An image that cannot
        // be looked up or has no path is passed over, and the callback may run fewer times than
        // there are indices.
        if (!Platform::Dyld::ImageAt(order[i], &image) ||
            !Platform::Dyld::ImagePath(image, path, sizeof(path))) {
            continue;
        }
        const dbghelp_bundle bundle = dbghelp_get_image_bundle(path);
        char version[1025];
        char identifier[1025];
        dbghelp_get_image_version(bundle, path, version, sizeof(version));
        dbghelp_get_image_identifier(bundle, path, identifier, sizeof(identifier));
        dbghelp_module module;
        memset(&module, 0, sizeof(module));
        module.loadAddress = image.loadAddress;
        module.textSize = image.textSize;
        System_quaver::CopyText(module.path, sizeof(module.path), path);
        System_quaver::CopyText(module.identifier, sizeof(module.identifier), identifier);
        System_quaver::CopyText(module.version, sizeof(module.version), version);
        memcpy(module.uuid, image.uuid, sizeof(module.uuid));
        static_assert(sizeof(module.buildId) == sizeof(image.buildId));
        memcpy(module.buildId, image.buildId, sizeof(module.buildId));
        module.buildIdSize = image.buildIdSize;
        // The record is a local of this loop pass, so the callback must copy what it wants to
        // keep.
        callback(context, &module);
    }
}

} // namespace quaver
