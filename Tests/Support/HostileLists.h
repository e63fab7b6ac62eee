// Property lists that a reader must refuse before building them: binary lists whose shared
// objects expand to billions of values, to gigabytes of data or to far more memory than their
// size warrants, XML lists whose entities or dictionary keys cost libplist minutes, lists nested
// 200,000 levels deep in both forms (in XML also behind a "/>" that a quoted attribute value
// holds), a reference cycle and a reference past the object count. Each is made here byte by
// byte and comes with the reason the property-list layer gives for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

// A binary list of the given objects (each as its stored bytes), in order: the offset table
// (offsets as wide as the data needs) and the trailer follow them. References inside the objects
// take `referenceSize` bytes; the top object is the first.
std::string BinaryList(const std::vector<std::string>& objects, unsigned referenceSize);

// The text `times` times over.
std::string Repeat(const std::string& text, int times);

// A reference to the object, big-endian in `size` bytes.
std::string Reference(uint64_t object, unsigned size);

// `levels` arrays, each holding `fanOut` references to the next one, the last holding references
// to `leaf` (a stored object): fanOut^levels leaves, each stored once.
std::string SharedReferenceList(int levels, int fanOut, const std::string& leaf = "\x09");

// Arrays nested `levels` deep around a boolean, binary and XML.
std::string DeepBinaryList(int levels);
std::string DeepXmlList(int levels);

// The refusals of a list of `length` bytes for the values it expands to and for the memory they
// take, and of a list nested too deep.
std::string TooManyValues(size_t length);
std::string TooMuchMemory(size_t length);
constexpr const char* kTooDeep = "property list too deep: more than 256 levels of nesting";

struct HostileList
{
    std::string what;
    std::string bytes;
    std::string reason; // the newest error text after the refusal
};

// The table of hostile lists.
std::vector<HostileList> HostileLists();

} // namespace TestSupport
