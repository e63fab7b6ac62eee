// The launcher's preference store on Linux. A preference domain such as "net.orvanto" is the
// property list $XDG_CONFIG_HOME/<domain>.plist (~/.config when the variable is unset or not an
// absolute path), XML or binary, read through the property-list layer. Each domain's root
// dictionary is kept in memory and read again only when the file's size or times change, so a
// caller may synchronise before every lookup without parsing the file each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/PropertyList/PropertyList.h"

namespace Platform::Preferences {

// The kind of a stored value as a key listing reports it.
enum class Kind
{
    Other = 0,  // booleans, dates, arrays, dictionaries
    String = 1, // a string
    Data = 2,   // a data value
    Number = 3, // an integer or a real
};

struct KeyInfo
{
    std::string key;
    Kind kind = Kind::Other;
};

// The path of the domain's property list. False ("" in out) for an empty domain, a domain that
// holds '/', no home folder, or a path that does not fit.
bool GetDomainPath(const char* domain, char* out, size_t size);

// Brings the kept copy of the domain up to date with its file: the file is parsed again only when
// its identity, size or times changed since the last read. False when the file is missing,
// unreadable, larger than the property-list layer accepts, not a property list or without a
// dictionary at its root; the domain then holds no values.
bool Synchronize(const char* domain);

// How many times the domain's file has been read and parsed in this process (for diagnostics).
uint64_t ReadCount(const char* domain);

// Lookups in the kept copy (call Synchronize first); each is false when the key is absent.
// A copy of the value stored under the key.
bool CopyValue(const char* domain, const char* key, PropertyList::Value* out);
// The value as an integer: an integer as it is, a real truncated toward zero and held within the
// 64-bit range; false for every other kind and for a real that is not a number.
bool GetInteger(const char* domain, const char* key, int64_t* out);
// Every key of the domain in file order, with its value's kind.
std::vector<KeyInfo> CopyKeyList(const char* domain);

Kind KindOf(const PropertyList::Value& value);

// The legacy 8-bit reading of a byte string: every byte taken as a Latin-1 character and written
// as UTF-8 (bytes below 0x80 stay as they are).
std::string Latin1ToUTF8(const std::string& bytes);

} // namespace Platform::Preferences
