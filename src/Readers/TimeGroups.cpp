// Numbers of a time stamp's pattern groups.
#include "TimeGroups.h"

#include <cctype>
#include <climits>

namespace Vellicor::System_Readers {

int32_t GroupNumber(const boost::smatch& match, int group)
{
    int64_t value = 0;
    for (auto it = match[group].first; it != match[group].second; ++it) {
        if (!isdigit(static_cast<unsigned char>(*it)))
            break;
        value = value * 10 + (*it - '0');
        if (value > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int32_t>(value);
}

} // namespace Vellicor::System_Readers
