// The value budget and the refusal of malformed lists, shared by the measures and the parser.
#include "Platform/PropertyList/ListBounds.h"

#include <string>

#include "Platform/Reasons/Reasons.h"

namespace Platform::PropertyList {

// Turns a list's byte length into ceilings on its values and its memory, and words the refusals
// for lists that break them. The limits grow with the length up to fixed caps.
size_t ValueBudget(size_t length)
{
    // Dividing first keeps the product from overflowing: 1000 bytes allow 8000 values, and the cap
    // holds from 250000 bytes on.
    return length > MAX_VALUES / VALUES_PER_BYTE ? MAX_VALUES : length * VALUES_PER_BYTE;
}

size_t ExpansionBudget(size_t length)
{
    constexpr size_t k_Base = size_t(48) << 20;
    constexpr size_t k_PerByte = 192;
    constexpr size_t k_Cap = size_t(512) << 20;
    // The cap applies from 2534058 bytes on, tested before multiplying so that no length can
    // overflow.
    return length >= (k_Cap - k_Base) / k_PerByte ? k_Cap : k_Base + length * k_PerByte;
}

bool Malformed(const char* reason)
{
    return Reasons::Fail("malformed property list:", reason, 0);
}

bool TooLarge(uint64_t limit, const char* what)
{
    const std::string reason = "more than " + std::to_string(limit) + " " + what;
    return Reasons::Fail("property list too large:", reason.c_str(), 0);
}

bool TooDeep()
{
    const std::string reason = "more than " + std::to_string(MAX_DEPTH) + " levels of nesting";
    return Reasons::Fail("property list too deep:", reason.c_str(), 0);
}

} // namespace Platform::PropertyList
