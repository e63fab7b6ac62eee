// The measure of a binary property list: the trailer, the offset table and the object references,
// walked with an explicit stack and every reference followed, as libplist follows them when it
// builds the tree (a shared object once per reference).
#include <vector>

#include "Platform/PropertyList/ListBounds.h"
#include "Platform/PropertyList/PropertyList.h"

namespace Platform::PropertyList {
namespace {

constexpr uint64_t k_Header = 8; // "bplist00"
constexpr uint64_t k_Trailer = 32;

// The object kinds, in the high four bits of an object's marker byte.
constexpr unsigned k_Integer = 0x1;
constexpr unsigned k_Data = 0x4;
constexpr unsigned k_AsciiString = 0x5;
constexpr unsigned k_Utf16String = 0x6;
constexpr unsigned k_Array = 0xA;
constexpr unsigned k_Set = 0xC;
constexpr unsigned k_Dictionary = 0xD;

// The bytes of the UTF-8 form of `units` big-endian UTF-16 units: a surrogate pair takes four,
// any other unit one to three.
uint64_t Utf8Size(const uint8_t* at, uint64_t units)
{
    uint64_t size = 0;
    for (uint64_t i = 0; i < units; ++i) {
        const unsigned unit = unsigned(at[2 * i]) << 8 | at[2 * i + 1];
        if (unit < 0x80) {
            size += 1;
        } else if (unit < 0x800) {
            size += 2;
        } else if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units && at[2 * i + 2] >= 0xDC &&
                   at[2 * i + 2] < 0xE0) {
            size += 4;
            ++i;
        } else {
            size += 3;
        }
    }
    return size;
}

// A container on the walk's path: its references not followed yet.
struct Frame
{
    const uint8_t* next;
    uint64_t left;
    uint64_t object;
};

class Walk
{
public:
    Walk(const uint8_t* bytes, size_t length)
        : m_Bytes(bytes), m_Budget(ValueBudget(length)), m_CostBudget(ExpansionBudget(length))
    {}

    // Reads the trailer: the sizes of offsets and references, the object count, the top object
    // and where the offset table lies, which must fit between the header and the trailer.
    bool ReadTrailer(size_t length, uint64_t* top)
    {
        if (length < k_Header + k_Trailer)
            return Malformed("a binary list too short for its trailer");
        const uint8_t* trailer = m_Bytes + length - k_Trailer;
        m_OffsetSize = trailer[6];
        m_ReferenceSize = trailer[7];
        m_Count = ReadBigEndian(trailer + 8, 8);
        *top = ReadBigEndian(trailer + 16, 8);
        m_Table = ReadBigEndian(trailer + 24, 8);
        if (m_OffsetSize == 0 || m_OffsetSize > 8 || m_ReferenceSize == 0 || m_ReferenceSize > 8)
            return Malformed("a binary trailer without valid offset and reference sizes");
        const uint64_t end = length - k_Trailer;
        if (m_Count == 0 || m_Table < k_Header || m_Table > end ||
            m_Count > (end - m_Table) / m_OffsetSize)
            return Malformed("an offset table outside the data");
        m_OnPath.assign(m_Count, false);
        m_Path.reserve(MAX_DEPTH + 1);
        return true;
    }

    // Follows every reference from the top object on.
    bool Run(uint64_t top)
    {
        if (!Visit(top))
            return false;
        while (!m_Path.empty()) {
            Frame& frame = m_Path.back();
            if (frame.left == 0) {
                m_OnPath[frame.object] = false;
                m_Path.pop_back();
                continue;
            }
            const uint64_t object = ReadBigEndian(frame.next, m_ReferenceSize);
            frame.next += m_ReferenceSize;
            --frame.left;
            if (!Visit(object))
                return false;
        }
        return true;
    }

private:
    // Counts the object as one value of the expanded tree at the depth of the path, and puts a
    // container that holds references on the path.
    bool Visit(uint64_t object)
    {
        if (object >= m_Count)
            return Malformed("a reference past the object count");
        if (m_OnPath[object])
            return Malformed("a reference cycle");
        if (m_Path.size() > MAX_DEPTH)
            return TooDeep();
        m_Cost += VALUE_COST;
        if (++m_Values > m_Budget)
            return TooLarge(m_Budget, "values for a list of its size");
        if (m_Cost > m_CostBudget)
            return TooLarge(m_CostBudget, "bytes of memory once read, for a list of its size");
        const uint64_t offset =
            ReadBigEndian(m_Bytes + m_Table + object * m_OffsetSize, m_OffsetSize);
        if (offset < k_Header || offset >= m_Table)
            return Malformed("an object offset outside the data");
        const unsigned kind = m_Bytes[offset] >> 4;
        uint64_t count = 0;
        uint64_t start = 0;
        switch (kind) {
        case k_Data:
        case k_AsciiString:
        case k_Utf16String: {
            if (!ReadCount(offset, &count, &start))
                return false;
            const uint64_t unit = kind == k_Utf16String ? 2 : 1;
            if (count > (m_Table - start) / unit)
                return Malformed("a value that runs past its data");
            // A UTF-16 text is read into its UTF-8 form, up to three bytes a unit.
            const uint64_t size = kind == k_Utf16String ? Utf8Size(m_Bytes + start, count) : count;
            m_Payload += size;
            m_Cost += TEXT_COST * size;
            if (m_Payload > MAX_FILE_SIZE)
                return TooLarge(MAX_FILE_SIZE, "bytes of text and data once read");
            if (m_Cost > m_CostBudget)
                return TooLarge(m_CostBudget, "bytes of memory once read, for a list of its size");
            return true;
        }
        case k_Array:
        case k_Set:
        case k_Dictionary: {
            if (!ReadCount(offset, &count, &start))
                return false;
            // A dictionary's key references come before its value references.
            const uint64_t limit = (m_Table - start) / m_ReferenceSize;
            if (count > limit || (kind == k_Dictionary && count > limit / 2))
                return Malformed("a container that runs past its data");
            const uint64_t references = kind == k_Dictionary ? 2 * count : count;
            if (references > 0) {
                m_OnPath[object] = true;
                m_Path.push_back(Frame{m_Bytes + start, references, object});
            }
            return true;
        }
        default:
            return true;
        }
    }

    // The element count of the object at the offset: the marker's low four bits, or, when they
    // are all set, the integer object after the marker. `start` is where the contents begin.
    bool ReadCount(uint64_t offset, uint64_t* count, uint64_t* start) const
    {
        const unsigned low = m_Bytes[offset] & 0xF;
        if (low != 0xF) {
            *count = low;
            *start = offset + 1;
            return true;
        }
        const uint64_t integer = offset + 1;
        const unsigned marker = integer < m_Table ? m_Bytes[integer] : 0;
        if (marker >> 4 != k_Integer || (marker & 0xF) > 3)
            return Malformed("a length that cannot be read");
        const unsigned size = 1u << (marker & 0xF);
        if (size > m_Table - integer - 1)
            return Malformed("a length that cannot be read");
        *count = ReadBigEndian(m_Bytes + integer + 1, size);
        *start = integer + 1 + size;
        return true;
    }

    const uint8_t* m_Bytes;
    const size_t m_Budget;
    const size_t m_CostBudget;
    unsigned m_OffsetSize = 0;
    unsigned m_ReferenceSize = 0;
    uint64_t m_Count = 0;
    uint64_t m_Table = 0;
    std::vector<Frame> m_Path;
    std::vector<bool> m_OnPath; // the objects of m_Path, for the cycle check
    size_t m_Values = 0;
    uint64_t m_Payload = 0;
    uint64_t m_Cost = 0; // what the tree expanded so far takes, as ExpansionBudget counts it
};

} // namespace

bool BinaryWithinBounds(const uint8_t* bytes, size_t length)
{
    Walk walk(bytes, length);
    uint64_t top = 0;
    return walk.ReadTrailer(length, &top) && walk.Run(top);
}

} // namespace Platform::PropertyList
