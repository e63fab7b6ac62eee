// User defaults read from the environment.
#include "Platform/Defaults/Defaults.h"

#include <cstdlib>

namespace Platform::Defaults {

bool GetBool(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    const char* value = getenv(name);
    if (value == nullptr)
        return false;
    // Only the first character counts, and nothing is skipped: "10" is true, while "01", " 1" and
    // "on" are false.
    const char first = value[0];
    return first == 'Y' || first == 'y' || first == 'T' || first == 't' ||
           (first >= '1' && first <= '9');
}

bool IsExceptionHandlerDisabled()
{
    return GetBool(kDisableExceptionHandler);
}

} // namespace Platform::Defaults
