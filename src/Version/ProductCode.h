// The product-code table: which file names and versions belong to which product code.
#pragma once

#include <cstdint>

#include "Shared/Version/Quad.h"

namespace Vellicor {

// A pattern component that matches any number.
constexpr int32_t k_productCodeWildcard = 2147483647;

struct ProductCodeRow
{
    const char* fileName; // compared without regard to case
    Quad version;         // components of k_productCodeWildcard match anything
    const char* code;
};

constexpr int32_t k_productCodeRows = 12;
// Searched in order; the first row whose file name and version match gives the code.
extern const ProductCodeRow k_productCodeTable[k_productCodeRows];

} // namespace Vellicor
