// The value budget and the refusal of malformed lists, shared by the measures and the parser.
#include "Platform/PropertyList/ListBounds.h"

#include "Platform/Reasons/Reasons.h"

namespace Platform::PropertyList {

size_t ValueBudget(size_t length)
{
    return length > MAX_VALUES / VALUES_PER_BYTE ? MAX_VALUES : length * VALUES_PER_BYTE;
}

bool Malformed(const char* reason)
{
    return Reasons::Fail("malformed property list:", reason, 0);
}

} // namespace Platform::PropertyList
