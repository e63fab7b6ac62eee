// Hostile property lists; see HostileLists.h.
#include "Support/HostileLists.h"

#include <algorithm>
#include <utility>

namespace TestSupport {
namespace {

// An integer object: the marker of a 1-, 2-, 4- or 8-byte number and its bytes.
std::string IntegerObject(uint64_t value)
{
    unsigned log = 0;
    while (log < 3 && value >> (8u << log) != 0)
        ++log;
    return std::string(1, static_cast<char>(0x10 | log)) + Reference(value, 1u << log);
}

// The marker of an object of the kind (high four bits) holding `count` elements or bytes.
std::string Marker(unsigned kind, uint64_t count)
{
    if (count < 15)
        return std::string(1, static_cast<char>(kind << 4 | count));
    return std::string(1, static_cast<char>(kind << 4 | 0xF)) + IntegerObject(count);
}

// An array of references to the objects.
std::string ArrayObject(const std::vector<uint64_t>& items, unsigned referenceSize)
{
    std::string out = Marker(0xA, items.size());
    for (const uint64_t item : items)
        out += Reference(item, referenceSize);
    return out;
}

// Dictionary entries "<key>k0</key><true/>" ... with `count` different keys.
std::string NumberedKeys(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "<key>k" + std::to_string(i) + "</key><true/>";
    return out;
}

} // namespace

std::string TooManyValues(size_t length)
{
    const size_t budget = std::min<size_t>(2000000, 8 * length);
    return "property list too large: more than " + std::to_string(budget) +
           " values for a list of its size";
}

std::string TooMuchMemory(size_t length)
{
    const size_t budget = std::min<size_t>(size_t(512) << 20, (size_t(48) << 20) + 192 * length);
    return "property list too large: more than " + std::to_string(budget) +
           " bytes of memory once read, for a list of its size";
}

std::string Repeat(const std::string& text, int times)
{
    std::string out;
    out.reserve(text.size() * size_t(times));
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string Reference(uint64_t object, unsigned size)
{
    std::string out;
    for (int shift = int(size) * 8 - 8; shift >= 0; shift -= 8)
        out += static_cast<char>(object >> shift);
    return out;
}

std::string BinaryList(const std::vector<std::string>& objects, unsigned referenceSize)
{
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    unsigned offsetSize = 1;
    while (offsetSize < 8 && out.size() >> (8 * offsetSize) != 0)
        ++offsetSize;
    const uint64_t table = out.size();
    for (const uint64_t offset : offsets)
        out += Reference(offset, offsetSize);
    out += std::string(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(referenceSize);
    out += Reference(objects.size(), 8) + Reference(0, 8) + Reference(table, 8);
    return out;
}

std::string SharedReferenceList(int levels, int fanOut, const std::string& leaf)
{
    std::vector<std::string> objects;
    for (int level = 0; level < levels; ++level)
        objects.push_back(ArrayObject(std::vector<uint64_t>(size_t(fanOut), level + 1), 1));
    objects.push_back(leaf);
    return BinaryList(objects, 1);
}

std::string DeepBinaryList(int levels)
{
    std::vector<std::string> objects;
    for (int level = 0; level < levels; ++level)
        objects.push_back(ArrayObject({uint64_t(level) + 1}, 3));
    objects.push_back("\x09");
    return BinaryList(objects, 3);
}

std::string DeepXmlList(int levels)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
           Repeat("<array>", levels) + "<true/>" + Repeat("</array>", levels) + "</plist>\n";
}

std::vector<HostileList> HostileLists()
{
    // 1 MiB of data behind 8^3 references: 512 MiB once expanded.
    const std::string megabyte = Marker(0x4, 1u << 20) + std::string(1u << 20, 'd');
    const auto expands = [](std::string what, std::string bytes) {
        const size_t length = bytes.size();
        return HostileList{std::move(what), std::move(bytes), TooManyValues(length)};
    };
    const auto takesMemory = [](std::string what, std::string bytes) {
        const size_t length = bytes.size();
        return HostileList{std::move(what), std::move(bytes), TooMuchMemory(length)};
    };
    return {
        expands("8^5 shared leaves", SharedReferenceList(5, 8)),
        expands("8^7 shared leaves", SharedReferenceList(7, 8)),
        expands("8^10 shared leaves", SharedReferenceList(10, 8)),
        expands("2^31 shared leaves", SharedReferenceList(31, 2)),
        {"1 MiB of data shared 8^3 times", SharedReferenceList(3, 8, megabyte),
         "property list too large: more than 67108864 bytes of text and data once read"},
        {"200,000 levels, XML", DeepXmlList(200000), kTooDeep},
        // libplist reads the "/>" inside the quotes as part of the attribute value: each array
        // stays open.
        {"200,000 levels behind quoted \"/>\", XML",
         Repeat("<array a=\"/>\">", 200000) + "<true/>" + Repeat("</array>", 200000), kTooDeep},
        {"200,000 levels, binary", DeepBinaryList(200000), kTooDeep},
        // The top array holds a boolean and an array that holds the top array again.
        {"reference cycle", BinaryList({ArrayObject({1, 2}, 1), "\x09", ArrayObject({0}, 1)}, 1),
         "malformed property list: a reference cycle"},
        {"reference past the object count", BinaryList({ArrayObject({1, 2}, 1), "\x08"}, 1),
         "malformed property list: a reference past the object count"},
        // libplist moves the rest of a text for every entity it decodes: 4 MB take it minutes.
        {"1,000,000 entities in one string, XML",
         "<plist><string>" + Repeat("&lt;", 1000000) + "</string></plist>",
         "property list too large: more than 137438953472 bytes of entity work (entities times "
         "the length of their text)"},
        // libplist checks every key of a dictionary against all earlier ones: seconds for these.
        {"400,000 keys in one dictionary, XML",
         "<plist><dict>" + NumberedKeys(400000) + "</dict></plist>",
         "property list too large: more than 262144 keys in one dictionary"},
        // 4 KB whose arrays reach one 3,800-byte data object 17,424 times: 66 MB of copies.
        takesMemory("3,800 bytes of data shared 132^2 times",
                    SharedReferenceList(2, 132, Marker(0x4, 3800) + std::string(3800, 'd'))),
        // The same with a UTF-16 text of 1,880 units, three bytes each once read as UTF-8.
        takesMemory("1,880 UTF-16 units shared 132^2 times",
                    SharedReferenceList(2, 132, Marker(0x6, 1880) + Repeat("\x20\xac", 1880))),
        // 124 KB that reach 930,000 values, within eight values per byte but not the memory
        // they take.
        takesMemory("930,000 values from 124 KB",
                    BinaryList({ArrayObject(std::vector<uint64_t>(62000, 1), 2),
                                ArrayObject(std::vector<uint64_t>(14, 2), 2), "\x09"},
                               2)),
    };
}

} // namespace TestSupport
