// Where the report's file tables lie in the page as it was written: the byte offsets of the
// tables' start and end and of every k_markEvery-th file row. With them the archive step can
// store a page that does not fit the archive whole with its file list shortened, as a whole page
// that says what it left out, instead of cutting the page anywhere.
#pragma once

#include <cstdint>
#include <vector>

namespace Vellicor {

struct ReportLayout
{
    static constexpr uint64_t k_markEvery = 64;

    // The start of one file row, inside its table.
    struct Mark
    {
        int64_t offset = 0;
        uint64_t rowsBefore = 0; // file rows of all tables before it
    };

    bool known = false;     // false: the page was not written through the report's counter
    int64_t filesStart = 0; // the first file table's start
    int64_t filesEnd = 0;   // just after the last file table
    int64_t size = 0;       // the page's bytes
    uint64_t rows = 0;      // file rows in all tables
    std::vector<Mark> marks;
};

} // namespace Vellicor
