// The property-list value tree: construction, array and dictionary access.
#include "Platform/PropertyList/PropertyList.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace Platform::PropertyList {

// Builds the nodes of a property-list tree and gives keyed access to dictionaries. Each factory
// sets a type tag and fills the one field that goes with it; readers check the tag first and
// answer zero, empty or null on a mismatch. Dictionary entries stay in insertion order and are
// searched linearly, so lookup, Set and Remove act on the first entry with a key.
Value Value::MakeBoolean(bool value)
{
    Value v;
    v.m_Type = Type::Boolean;
    v.m_Boolean = value;
    return v;
}

Value Value::MakeInteger(int64_t value)
{
    Value v;
    v.m_Type = Type::Integer;
    v.m_Integer = value;
    return v;
}

Value Value::MakeUnsigned(uint64_t value)
{
    Value v;
    v.m_Type = Type::Integer;
    v.m_Unsigned = true;
    // The bits are kept in the signed field and the flag tells how to read them: UINT64_MAX is
    // stored as -1.
    v.m_Integer = static_cast<int64_t>(value);
    return v;
}

int64_t Value::GetInteger() const
{
    if (m_Type != Type::Integer)
        return 0;
    // A negative field under the unsigned flag means a value above INT64_MAX, so it is clamped:
    // 2^63 reads as INT64_MAX. IntegerText gives the exact digits.
    return m_Unsigned && m_Integer < 0 ? INT64_MAX : m_Integer;
}

std::string Value::IntegerText() const
{
    if (m_Type != Type::Integer)
        return "";
    return m_Unsigned ? std::to_string(static_cast<uint64_t>(m_Integer))
                      : std::to_string(m_Integer);
}

Value Value::MakeReal(double value)
{
    Value v;
    v.m_Type = Type::Real;
    v.m_Real = value;
    return v;
}

Value Value::MakeString(const char* text)
{
    Value v;
    v.m_Type = Type::String;
    v.m_Text = text ? text : "";
    return v;
}

Value Value::MakeString(const char* text, size_t length)
{
    Value v;
    v.m_Type = Type::String;
    // The explicit length keeps zero bytes inside the text; a null pointer or zero length leaves
    // it empty.
    if (text && length)
        v.m_Text.assign(text, length);
    return v;
}

Value Value::MakeDate(double seconds)
{
    Value v;
    v.m_Type = Type::Date;
    v.m_Real = seconds;
    return v;
}

Value Value::MakeData(const void* bytes, size_t length)
{
    Value v;
    v.m_Type = Type::Data;
    // Raw bytes share the text field with strings, so only the type tag tells them apart.
    if (bytes && length)
        v.m_Text.assign(static_cast<const char*>(bytes), length);
    return v;
}

Value Value::MakeArray()
{
    Value v;
    v.m_Type = Type::Array;
    return v;
}

Value Value::MakeDictionary()
{
    Value v;
    v.m_Type = Type::Dictionary;
    return v;
}

size_t Value::Count() const
{
    if (m_Type == Type::Array)
        return m_Items.size();
    if (m_Type == Type::Dictionary)
        return m_Entries.size();
    return 0;
}

Value& Value::Append(Value item)
{
    m_Items.push_back(std::move(item));
    return m_Items.back();
}

const Value* Value::Find(const char* key) const
{
    if (m_Type != Type::Dictionary || !key)
        return nullptr;
    for (const Entry& entry : m_Entries)
        if (entry.key == key)
            return &entry.value;
    return nullptr;
}

Value* Value::Find(const char* key)
{
    return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

// Null covers both a missing key and a value of another type. The pointer refers to the text held
// in the tree, so it must not outlive that value or a change to it.
const char* Value::FindString(const char* key) const
{
    const Value* v = Find(key);
    return v && v->m_Type == Type::String ? v->m_Text.c_str() : nullptr;
}

Value& Value::Set(const char* key, Value item)
{
    // Replacing in place keeps the entry's position in the order.
    if (Value* existing = Find(key)) {
        *existing = std::move(item);
        return *existing;
    }
    m_Entries.push_back(Entry{key ? key : "", std::move(item)});
    return m_Entries.back().value;
}

// Skips Set's search, so a repeated key adds a second entry that Count includes but Find does not
// reach while the first remains.
Value& Value::AppendEntry(const char* key, Value item)
{
    m_Entries.push_back(Entry{key ? key : "", std::move(item)});
    return m_Entries.back().value;
}

bool Value::Remove(const char* key)
{
    if (m_Type != Type::Dictionary || !key)
        return false;
    for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it) {
        if (it->key == key) {
            // Erasing invalidates the iterator, so the loop ends here; a later duplicate then
            // becomes the one found.
            m_Entries.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace Platform::PropertyList
