// Numbers of a time stamp's pattern groups, read as atoi reads digits but saturated instead of
// overflowing.
#pragma once

#include <cstdint>

#include <boost/regex.hpp>

namespace Vellicor::System_Readers {

int32_t GroupNumber(const boost::smatch& match, int group);

} // namespace Vellicor::System_Readers
