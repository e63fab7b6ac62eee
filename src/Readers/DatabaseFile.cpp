// Reading a database file whole, with its size bounded.
#include "Readers/DatabaseFile.h"

#include <sys/stat.h>

#include <cstdint>

#include "Platform/Posix/WholeIO.h"
#include "PrintableText.h"

namespace Vellicor::System_Readers {

// Passes the caller's limit to ReadSmallFile and then uses the file status only to decide whether
// a failure deserves a warning. The status starts zeroed, so if it was never filled in, the
// regular-file test fails and nothing is sent. A size equal to the limit does not warn.
bool ReadDatabaseFile(const std::string& path, size_t largest, const char* tooLarge,
                      MessageReporter& reporter, std::string* out)
{
    struct stat status = {};
    if (Platform::Posix::ReadSmallFile(path.c_str(), largest, out, nullptr, &status) ==
        Platform::Posix::SmallFile::Read)
        return true;
    if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > largest)
        reporter.SendFormat(Warning, "%s (%lld bytes): %s", tooLarge,
                            static_cast<long long>(status.st_size), PrintableText(path).c_str());
    return false;
}

} // namespace Vellicor::System_Readers
