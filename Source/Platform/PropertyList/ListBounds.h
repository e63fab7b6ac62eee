// The bounds of the property lists this layer reads, and the measuring of a list's data against
// them before libplist sees it.
//
// libplist copies a shared object of a binary list once for every reference to it and parses and
// frees nesting by recursion, so a few hundred bytes can expand to billions of values and a deep
// list can overflow the stack before any check on the parsed tree runs. The measures below walk
// the data without recursion, and what passes them parses and frees within the depth limit and
// the budgets. Within the layer only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform::PropertyList {

// Nesting deeper than this is refused rather than followed: the root value is at depth 0.
constexpr int MAX_DEPTH = 256;

// A list expands to at most this many values (dictionary keys counted as values): libplist reads
// an XML array of them in about half a second and the tree takes some 420 MiB...
constexpr size_t MAX_VALUES = 2000000;
// ...and to at most this many per byte of its data. A list that stores every value once needs a
// byte or more for each (an element's tags, or a binary object's reference in its container), so
// only one that shares its containers comes near this.
constexpr size_t VALUES_PER_BYTE = 8;

// The most values a list of this many bytes may expand to.
size_t ValueBudget(size_t length);

// What a list may cost once read, in bytes of memory: 48 MiB and 192 bytes per byte of the list,
// at most 512 MiB. Its expanded tree is counted at VALUE_COST bytes a value (libplist's node and
// the layer's own value together, about 210 bytes as measured on arrays of a million values) and
// two bytes for every byte of text and data (libplist's copy and the layer's own), a UTF-16 text
// at the size of its UTF-8 form.
constexpr size_t VALUE_COST = 224;
constexpr size_t TEXT_COST = 2;
size_t ExpansionBudget(size_t length);

// libplist decodes each entity of an XML text by moving the rest of the text after it, and checks
// each key of a dictionary against all earlier ones: the work of a list's entities (the sum over
// its texts of entities times the text's length) and the keys of one dictionary are bounded where
// libplist's own time reaches about a second.
constexpr uint64_t MAX_ENTITY_WORK = uint64_t(1) << 37;
constexpr size_t MAX_XML_DICTIONARY_KEYS = 262144;

// Pushes "malformed property list: <reason>"; answers false for the caller to return. For a list
// that breaks the rules of its form only.
bool Malformed(const char* reason);
// Pushes "property list too large: more than <limit> <what>" for a well-formed list past a bound
// of its size; answers false.
bool TooLarge(uint64_t limit, const char* what);
// Pushes "property list too deep: more than MAX_DEPTH levels of nesting"; answers false.
bool TooDeep();

// Whether the binary list (the "bplist00" form) stays within the bounds once every reference is
// followed: no reference past the object count or in a cycle, no offset outside the data, no
// nesting deeper than MAX_DEPTH, at most ValueBudget(length) values, and values, texts and data
// (a shared one counted once per reference) within ExpansionBudget(length). False, with the reason
// on the error stack, when it does not.
bool BinaryWithinBounds(const uint8_t* bytes, size_t length);

// A big-endian number of 1 to 8 bytes.
inline uint64_t ReadBigEndian(const uint8_t* at, unsigned size)
{
    uint64_t n = 0;
    for (unsigned i = 0; i < size; ++i)
        n = n << 8 | at[i];
    return n;
}

// libplist keeps an ASCII string object of a binary list only up to its first NUL byte. For a
// list (within the bounds) with such strings, *out becomes the same list with each of them
// written again as UTF-16, which libplist keeps whole, and the answer is true; false, *out left
// alone, when no string holds a NUL.
bool WidenNulStrings(const uint8_t* bytes, size_t length, std::string* out);

// Whether the XML text nests its elements at most MAX_DEPTH levels below the root value (the
// "plist" element around it aside), holds at most ValueBudget(length) elements, whose cost with
// the text's stays within ExpansionBudget(length), at most MAX_XML_DICTIONARY_KEYS keys in one
// dictionary and at most MAX_ENTITY_WORK of entity work; comments, CDATA sections, processing
// instructions and declarations hold no elements. False, with the
// reason on the error stack, when it does not or when its markup is not closed.
bool XmlWithinBounds(const char* text, size_t length);

} // namespace Platform::PropertyList
