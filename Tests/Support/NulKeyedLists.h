// Property lists whose dictionary holds a key with a NUL byte in it, in the binary and the XML
// form: inputs the property-list layer must refuse as malformed.
#pragma once

#include <string>

namespace TestSupport {

// A binary list {"Region": "eu", "K<NUL>y": true}. The key is written as UTF-16 (it is made with
// a non-ASCII letter, which is then overwritten with 0), so the list is well formed apart from
// the NUL. Empty when the serialised form does not hold the expected key.
std::string BinaryListWithNulKey();

// The same dictionary as XML, with the NUL byte raw in the key's text.
std::string XmlListWithNulKey();

} // namespace TestSupport
