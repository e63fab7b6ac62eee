// Property lists: XML or binary property-list data read into a small value tree, and value trees
// written back as XML or binary files.
//
// The tree keeps what the readers of Info.plist files, the firewall list, the launcher preferences
// and the handed-over launch arguments need: scalars (boolean, integer of the signed or the
// unsigned 64-bit range, real, string with any bytes, date, data), arrays, and dictionaries that
// keep their keys in file order. The parsing and the file formats themselves are libplist's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::PropertyList {

enum class Type
{
    None,
    Boolean,
    Integer,
    Real,
    String,
    Date,
    Data,
    Array,
    Dictionary,
};

enum class Format
{
    Xml,
    Binary,
};

struct Entry;

// One node of a property list. A default-made value has the type None.
class Value
{
public:
    Value() = default;

    static Value MakeBoolean(bool value);
    static Value MakeInteger(int64_t value);
    // An integer read as unsigned: what lists hold from 2^63 to 2^64 - 1.
    static Value MakeUnsigned(uint64_t value);
    static Value MakeReal(double value);
    static Value MakeString(const char* text);
    // A string of `length` bytes, NUL bytes in it kept.
    static Value MakeString(const char* text, size_t length);
    // Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
    static Value MakeDate(double seconds);
    static Value MakeData(const void* bytes, size_t length);
    static Value MakeArray();
    static Value MakeDictionary();

    Type GetType() const { return m_Type; }
    bool Is(Type type) const { return m_Type == type; }

    // Scalar contents; a value of another type answers 0, false or "".
    bool GetBoolean() const { return m_Type == Type::Boolean && m_Boolean; }
    // An unsigned integer above INT64_MAX answers INT64_MAX, the nearest value it has.
    int64_t GetInteger() const;
    // Whether the integer was made unsigned (MakeUnsigned), and its value as such.
    bool IsUnsigned() const { return m_Type == Type::Integer && m_Unsigned; }
    uint64_t GetUnsigned() const { return IsUnsigned() ? static_cast<uint64_t>(m_Integer) : 0; }
    // An integer's decimal text as the list wrote it ("18446744073709551615", "-1"); "" for
    // another type.
    std::string IntegerText() const;
    double GetReal() const { return m_Type == Type::Real || m_Type == Type::Date ? m_Real : 0.0; }
    // The characters of a string or the bytes of a data value.
    const std::string& GetText() const { return m_Text; }

    // Arrays: the items in order. Dictionaries: the number of entries.
    size_t Count() const;
    const Value& At(size_t index) const { return m_Items[index]; }
    const std::vector<Value>& Items() const { return m_Items; }
    // Appends to an array and answers the stored item.
    Value& Append(Value item);

    // Dictionaries: lookup by key (exact, case-sensitive); null when absent or not a dictionary.
    const Value* Find(const char* key) const;
    Value* Find(const char* key);
    // The string stored under the key, null when absent or not a string.
    const char* FindString(const char* key) const;
    // Stores the value under the key, replacing an entry with the same key; answers the stored one.
    Value& Set(const char* key, Value item);
    // Appends an entry without looking for the key: for callers that know it is not there yet
    // (Set looks through every entry, which makes building a large dictionary quadratic).
    Value& AppendEntry(const char* key, Value item);
    bool Remove(const char* key);
    const std::vector<Entry>& Entries() const { return m_Entries; }

private:
    Type m_Type = Type::None;
    bool m_Boolean = false;
    bool m_Unsigned = false;
    int64_t m_Integer = 0; // the bits of an unsigned integer
    double m_Real = 0.0;
    std::string m_Text;
    std::vector<Value> m_Items;
    std::vector<Entry> m_Entries;
};

struct Entry
{
    std::string key;
    Value value;
};

// Largest file ReadFile accepts.
constexpr size_t MAX_FILE_SIZE = 64u * 1024u * 1024u;

// Parses XML or binary property-list data; false (out untouched) when it is neither.
bool Parse(const void* data, size_t length, Value* out);
// Reads and parses a whole file; false for a missing, unreadable, over-large or malformed file.
bool ReadFile(const char* path, Value* out);
// Serialises the tree; false, with the reason on the error stack, for a tree of type None or one
// libplist cannot write whole (a date beyond 32-bit seconds, a string that holds a NUL byte).
bool Serialize(const Value& value, Format format, std::string* out);
// Writes the tree to the path atomically: into a new file beside it ("<path>.XXXXXX", mode 0600),
// synced, then renamed over the path; true only once the rename is durable (the folder synced).
// False, with nothing left behind, when any step fails. Temporaries of that pattern that an
// earlier write left when it died, older than this write, are removed.
bool WriteFile(const char* path, const Value& value, Format format);

} // namespace Platform::PropertyList
