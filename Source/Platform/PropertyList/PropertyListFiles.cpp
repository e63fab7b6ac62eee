// Property-list parsing, serialisation and files over libplist.
#include "Platform/PropertyList/PropertyList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include "Platform/Durable/Durable.h"
#include "Platform/Posix/WholeIO.h"
#include "Platform/PropertyList/ListBounds.h"
#include "Platform/Reasons/Reasons.h"

namespace Platform::PropertyList {
namespace {

// Removes what earlier writes of the file left when they died before their rename: regular files
// named "<name>.XXXXXX" as mkstemp makes them (six letters or digits, mode 0600) that were last
// changed before this write began. A write running now in another process is newer and stays.
void RemoveStaleTemporaries(const std::string& path, const timespec& started)
{
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
            !std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0; }))
            continue;
        struct stat status;
        if (fstatat(dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || (status.st_mode & 07777) != 0600)
            continue;
        const timespec& changed = status.st_mtim;
        if (changed.tv_sec < started.tv_sec ||
            (changed.tv_sec == started.tv_sec && changed.tv_nsec < started.tv_nsec))
            unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

// Pushes why a tree cannot be written; answers false for the caller to return.
bool Refuse(const char* what, const char* reason)
{
    return Reasons::Fail((std::string(what) + ":").c_str(), reason, 0);
}

// The node written as an XML property list. libplist writes a key or string with the length it
// keeps beside the text, so bytes after a NUL show here, and an integer with its sign.
std::string NodeXml(plist_t node)
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::string text = xml ? std::string(xml, length) : std::string();
    if (xml)
        plist_to_xml_free(xml);
    return text;
}

// Whether a dictionary key holds a NUL byte. Reading such a key's text (plist_get_key_val, also
// inside plist_dict_next_item) fails an assertion in libplist, so every key is checked first.
bool KeyHoldsNul(plist_t keyNode)
{
    const std::string xml = NodeXml(keyNode);
    return xml.empty() || xml.find('\0') != std::string::npos;
}

// libplist keeps integers as 64 bits and whether they were signed; above INT64_MAX the bits are
// either a negative number or an unsigned one that int64_t cannot hold.
bool IsNegativeInteger(plist_t node)
{
    return NodeXml(node).find("<integer>-") != std::string::npos;
}

// An integer node of the unsigned value. plist_new_uint makes a node that libplist writes as a
// signed number, so a value above INT64_MAX is read from the XML text of itself, which gives the
// node libplist keeps as unsigned.
plist_t UnsignedNode(uint64_t value)
{
    if (value <= static_cast<uint64_t>(INT64_MAX))
        return plist_new_uint(value);
    const std::string xml =
        "<plist version=\"1.0\"><integer>" + std::to_string(value) + "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    return node;
}

// The seconds since 2001 that a date node holds. libplist hands them out only as int32_t seconds
// and microseconds, which wrap for dates after 2069-01-19 or before 1901-12-13 and turn numbers
// beyond any range (1e300, NaN) into INT32_MIN. The node's own binary form keeps the number
// itself: a list of one date object, marker 0x33 after the 8-byte header and then the number as
// a big-endian double.
bool DateSeconds(plist_t node, double* seconds)
{
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    constexpr uint32_t k_Object = 8;
    const bool ok = bytes && length >= k_Object + 9 && memcmp(bytes, "bplist00", 8) == 0 &&
                    static_cast<uint8_t>(bytes[k_Object]) == 0x33;
    if (ok) {
        uint64_t bits = 0;
        for (uint32_t i = k_Object + 1; i <= k_Object + 8; ++i)
            bits = bits << 8 | static_cast<uint8_t>(bytes[i]);
        memcpy(seconds, &bits, sizeof(*seconds));
    }
    if (bytes)
        plist_to_bin_free(bytes);
    return ok;
}

bool FromNode(plist_t node, Value* out, int depth)
{
    if (!node)
        return Malformed("a missing value");
    if (depth > MAX_DEPTH)
        return TooDeep();
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        *out = Value::MakeBoolean(b != 0);
        return true;
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Negative integers come back in two's complement; above INT64_MAX the rest are unsigned.
        if (u > static_cast<uint64_t>(INT64_MAX) && !IsNegativeInteger(node))
            *out = Value::MakeUnsigned(u);
        else
            *out = Value::MakeInteger(static_cast<int64_t>(u));
        return true;
    }
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        *out = u > static_cast<uint64_t>(INT64_MAX) ? Value::MakeUnsigned(u)
                                                    : Value::MakeInteger(static_cast<int64_t>(u));
        return true;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        *out = Value::MakeReal(d);
        return true;
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        *out = Value::MakeString(s, s ? length : 0);
        return true;
    }
    case PLIST_DATE: {
        double seconds = 0;
        if (!DateSeconds(node, &seconds))
            return Malformed("a date that cannot be read");
        if (!std::isfinite(seconds))
            return Malformed("a date that is no finite number");
        *out = Value::MakeDate(seconds);
        return true;
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        *out = Value::MakeData(p, p ? length : 0);
        return true;
    }
    case PLIST_ARRAY: {
        Value array = Value::MakeArray();
        // Walked with an iterator: libplist finds an item by its index by counting from the
        // first in the arrays of binary lists, which made the walk quadratic in their length.
        const uint32_t n = plist_array_get_size(node);
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        bool ok = true;
        for (uint32_t i = 0; ok && i < n; ++i) {
            plist_t child = nullptr;
            plist_array_next_item(node, it, &child);
            Value item;
            ok = FromNode(child, &item, depth + 1);
            if (ok)
                array.Append(std::move(item));
        }
        free(it);
        if (!ok)
            return false;
        *out = std::move(array);
        return true;
    }
    case PLIST_DICT: {
        Value dict = Value::MakeDictionary();
        // Keys seen so far: a repeated key (possible in binary lists) replaces the earlier value
        // as Set does, every other key is appended without a search.
        std::unordered_set<std::string> seen;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = true;
        while (it) {
            // The key is not read here: its text is only taken once it passed KeyHoldsNul.
            plist_t item = nullptr;
            plist_dict_next_item(node, it, nullptr, &item);
            if (!item)
                break;
            plist_t keyNode = plist_dict_item_get_key(item);
            if (!keyNode || KeyHoldsNul(keyNode)) {
                ok = Malformed("a dictionary key holds a NUL byte");
                break;
            }
            char* key = nullptr;
            plist_get_key_val(keyNode, &key);
            Value v;
            ok = key ? FromNode(item, &v, depth + 1) : Malformed("a dictionary key without text");
            if (ok) {
                if (seen.insert(key).second)
                    dict.AppendEntry(key, std::move(v));
                else
                    dict.Set(key, std::move(v));
            }
            free(key);
            if (!ok)
                break;
        }
        free(it);
        if (!ok)
            return false;
        *out = std::move(dict);
        return true;
    }
    default:
        return Malformed("a value of an unknown type");
    }
}

plist_t ToNode(const Value& value, int depth)
{
    if (depth > MAX_DEPTH) {
        Refuse("property list not written", "nesting too deep");
        return nullptr;
    }
    switch (value.GetType()) {
    case Type::Boolean:
        return plist_new_bool(value.GetBoolean() ? 1 : 0);
    case Type::Integer:
        return value.IsUnsigned() ? UnsignedNode(value.GetUnsigned())
                                  : plist_new_uint(static_cast<uint64_t>(value.GetInteger()));
    case Type::Real:
        return plist_new_real(value.GetReal());
    case Type::String:
        // libplist takes a string up to its first NUL: one that holds a NUL byte would be written
        // cut, so it is not written at all.
        if (value.GetText().find('\0') != std::string::npos) {
            Refuse("property list not written", "a string holds a NUL byte");
            return nullptr;
        }
        return plist_new_string(value.GetText().c_str());
    case Type::Date: {
        // libplist takes whole seconds as int32_t: a date outside that range (or not a number)
        // cannot be written.
        double seconds = value.GetReal();
        if (!(seconds > static_cast<double>(INT32_MIN) - 1.0 &&
              seconds < static_cast<double>(INT32_MAX) + 1.0)) {
            Refuse("property list not written", "a date outside the range of 32-bit seconds");
            return nullptr;
        }
        int32_t sec = static_cast<int32_t>(seconds);
        int32_t usec = static_cast<int32_t>((seconds - sec) * 1e6);
        return plist_new_date(sec, usec);
    }
    case Type::Data:
        return plist_new_data(value.GetText().data(), value.GetText().size());
    case Type::Array: {
        plist_t array = plist_new_array();
        for (const Value& item : value.Items()) {
            plist_t child = ToNode(item, depth + 1);
            if (!child) {
                plist_free(array);
                return nullptr;
            }
            plist_array_append_item(array, child);
        }
        return array;
    }
    case Type::Dictionary: {
        plist_t dict = plist_new_dict();
        for (const Entry& entry : value.Entries()) {
            plist_t child = ToNode(entry.value, depth + 1);
            if (!child) {
                plist_free(dict);
                return nullptr;
            }
            plist_dict_set_item(dict, entry.key.c_str(), child);
        }
        return dict;
    }
    case Type::None:
        break;
    }
    Refuse("property list not written", "an empty value");
    return nullptr;
}

} // namespace

bool Parse(const void* data, size_t length, Value* out)
{
    if (!data || length == 0 || length > UINT32_MAX || !out)
        return false;
    const char* bytes = static_cast<const char*>(data);
    // libplist copies shared objects once per reference and recurses once per level, so the
    // list is measured first.
    std::string widened;
    if (plist_is_binary(bytes, static_cast<uint32_t>(length))) {
        if (!BinaryWithinBounds(static_cast<const uint8_t*>(data), length))
            return false; // the reason is on the error stack
        if (WidenNulStrings(static_cast<const uint8_t*>(data), length, &widened)) {
            bytes = widened.data();
            length = widened.size();
            if (length > UINT32_MAX)
                return TooLarge(UINT32_MAX, "bytes once its strings are read whole");
        }
    } else {
        // XML text holds no NUL character (libplist would silently cut the key or string that
        // holds one); NUL bytes after the text are padding.
        while (length > 0 && bytes[length - 1] == '\0')
            --length;
        if (length == 0 || memchr(bytes, '\0', length))
            return Malformed("a NUL byte in XML text");
        if (!XmlWithinBounds(bytes, length))
            return false; // the reason is on the error stack
    }
    plist_t root = nullptr;
    plist_from_memory(bytes, static_cast<uint32_t>(length), &root);
    if (!root)
        return Malformed("neither XML nor binary property-list data");
    Value v;
    bool ok = FromNode(root, &v, 0);
    plist_free(root);
    if (!ok)
        return false; // the reason is on the error stack
    *out = std::move(v);
    return true;
}

bool ReadFile(const char* path, Value* out)
{
    if (!path || !*path || !out)
        return false;
    std::string bytes;
    std::string reason;
    switch (Posix::ReadSmallFile(path, MAX_FILE_SIZE, &bytes, &reason)) {
    case Posix::SmallFile::Read:
        break;
    case Posix::SmallFile::Missing:
        return Reasons::Fail("cannot open", path, ENOENT);
    case Posix::SmallFile::Refused:
        return Reasons::Fail(("not a property-list file (" + reason + "):").c_str(), path, 0);
    }
    if (bytes.empty())
        return Reasons::Fail("not a property-list file (empty):", path, 0);
    return Parse(bytes.data(), bytes.size(), out) || Reasons::Fail("cannot parse", path, 0);
}

bool Serialize(const Value& value, Format format, std::string* out)
{
    if (!out)
        return false;
    plist_t root = ToNode(value, 0);
    if (!root)
        return false; // the reason is on the error stack
    char* text = nullptr;
    uint32_t length = 0;
    if (format == Format::Binary) {
        plist_to_bin(root, &text, &length);
    } else {
        plist_to_xml(root, &text, &length);
    }
    plist_free(root);
    if (!text)
        return false;
    out->assign(text, length);
    if (format == Format::Binary)
        plist_to_bin_free(text);
    else
        plist_to_xml_free(text);
    return true;
}

bool WriteFile(const char* path, const Value& value, Format format)
{
    if (!path || !*path)
        return false;
    std::string bytes;
    if (!Serialize(value, format, &bytes))
        return false;
    timespec started{};
    clock_gettime(CLOCK_REALTIME, &started);
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0)
        return Reasons::Fail("cannot create", temp.c_str(), errno);
    bool ok = Posix::WriteWhole(fd, bytes.data(), bytes.size()) && Durable::SyncFile(fd);
    ok = close(fd) == 0 && ok;
    if (!ok)
        Reasons::Fail("cannot write", temp.c_str(), errno);
    else if (rename(temp.c_str(), path) != 0)
        ok = Reasons::Fail("cannot rename", (temp + " to " + path).c_str(), errno);
    // True only once the new name survives a power loss.
    else if (!Durable::SyncFolderOf(path))
        ok = Reasons::Fail("cannot sync the folder of", path, errno);
    if (!ok)
        unlink(temp.c_str());
    RemoveStaleTemporaries(path, started);
    return ok;
}

} // namespace Platform::PropertyList
