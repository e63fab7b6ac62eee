// The archive's directory records say the system the entries were made on, also where minizip
// gave a record a 64-bit field (an entry of 4 GiB or more, or one that starts past 4 GiB): it
// writes "made by MS-DOS, 4.5" into those, for which readers take the names for a DOS code page
// and the modes for none.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "Archive/ZipOutput.h"

namespace Vellicor {
namespace {

constexpr uint32_t kRecordSignature = 0x02014b50;
constexpr size_t kRecordSize = 46; // the fixed part of a directory record

unsigned Little(const unsigned char* p, int bytes)
{
    unsigned value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

} // namespace

bool ZipOutput::RestoreMadeBy(int64_t directory, int64_t end)
{
    if (m_system == 0 || end <= directory)
        return true;
    std::string records(static_cast<size_t>(end - directory), '\0');
    size_t got = 0;
    while (got < records.size()) {
        const ssize_t n = pread(m_fd, records.data() + got, records.size() - got,
                                directory + static_cast<int64_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_error = n < 0 ? errno : EIO;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(records.data());
    size_t at = 0;
    while (at + kRecordSize <= records.size() && Little(bytes + at, 4) == kRecordSignature) {
        // Offset 5 holds the system, 4 the version it wrote.
        if (bytes[at + 5] != m_system) {
            const char system = static_cast<char>(m_system);
            if (!WriteAt(&system, 1, directory + static_cast<int64_t>(at + 5)))
                return false;
        }
        at += kRecordSize + Little(bytes + at + 28, 2) + Little(bytes + at + 30, 2) +
              Little(bytes + at + 32, 2);
    }
    return true;
}

} // namespace Vellicor
