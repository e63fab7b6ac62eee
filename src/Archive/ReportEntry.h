// The report's entry in the archive: the page stored whole when it fits, else with its file list
// shortened to what fits (the page then ends its last table early and says how many files it
// left out), so that the entry is always a whole, well-formed page. The page is never cut
// anywhere else, nor stored as its tail.
#pragma once

#include <cstdint>
#include <string>

namespace Vellicor {

class ZipArchive;
struct ReportLayout;

// Stores the page at `path` under `entryName`, leaving `reserve` bytes of the archive's maximum
// for what must follow it; `layout` tells where the page's file tables lie. Returns a ZipResult:
// k_zipFull when not even the page without any file row fits (or the layout does not describe
// the file as it is).
int AddReport(ZipArchive& zip, const char* path, const char* entryName, const ReportLayout& layout,
              int64_t reserve);

// The paragraph that stands in for the file rows left out: `listed` of `rows` files are listed.
std::string ShortenedListNote(uint64_t listed, uint64_t rows);

} // namespace Vellicor
