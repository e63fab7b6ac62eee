// Report page checks (see ReportChecks.h).
#include "ReportChecks.h"

#include "Support/TempFolder.h"
#include "ZipContents.h"

namespace TestCollector {

size_t CountOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    // Moving on by one character counts overlaps: "aa" is found twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

bool WellFormed(const std::string& page)
{
    TestSupport::TempFolder tree;
    const std::string path = tree.File("page.html", page);
    // A missing xmllint makes the shell exit with 127, so the page then counts as not well-formed.
    int status = -1;
    RunCommand("xmllint --noout " + ShellQuote(path) + " 2>&1", &status);
    return status == 0;
}

} // namespace TestCollector
