// Hostile property lists; see HostileLists.h.
#include "Support/HostileLists.h"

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

const char* const kExpands = "malformed property list: more values than a list of its size may "
                             "expand to";

} // namespace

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
    return {
        {"8^5 shared leaves", SharedReferenceList(5, 8), kExpands},
        {"8^7 shared leaves", SharedReferenceList(7, 8), kExpands},
        {"8^10 shared leaves", SharedReferenceList(10, 8), kExpands},
        {"2^31 shared leaves", SharedReferenceList(31, 2), kExpands},
        {"1 MiB of data shared 8^3 times", SharedReferenceList(3, 8, megabyte),
         "malformed property list: more text and data than a list may expand to"},
        {"200,000 levels, XML", DeepXmlList(200000), "malformed property list: nesting too deep"},
        // libplist reads the "/>" inside the quotes as part of the attribute value: each array
        // stays open.
        {"200,000 levels behind quoted \"/>\", XML",
         Repeat("<array a=\"/>\">", 200000) + "<true/>" + Repeat("</array>", 200000),
         "malformed property list: nesting too deep"},
        {"200,000 levels, binary", DeepBinaryList(200000),
         "malformed property list: nesting too deep"},
        // The top array holds a boolean and an array that holds the top array again.
        {"reference cycle", BinaryList({ArrayObject({1, 2}, 1), "\x09", ArrayObject({0}, 1)}, 1),
         "malformed property list: a reference cycle"},
        {"reference past the object count", BinaryList({ArrayObject({1, 2}, 1), "\x08"}, 1),
         "malformed property list: a reference past the object count"},
    };
}

} // namespace TestSupport
