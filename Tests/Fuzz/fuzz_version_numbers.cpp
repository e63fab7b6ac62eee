// Fuzz harness of the version readers: the input is a version text (up to its first NUL).
// - The dotted-number reader gives what a scan with "%d.%d..." gives, for texts whose numbers all
//   fit an int (a number outside the range is not read by the reader, and the scan's answer for
//   it is undefined).
// - A valid four-part version reads back from its own text form into the same version.
// - The six-part version record reads back the same way from its dotted forms.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "FuzzSupport.h"
#include "Shared/Version/Quad.h"
#include "Shared/Version/ScanNumbers.h"
#include "Version/VersionRecord.h"

namespace {

// True when no run of digits in the text, leading zeros included, is longer than nine digits: then
// every number the scan may read fits an int.
bool NumbersFitInt(const char* text)
{
    size_t run = 0;
    for (const char* p = text; *p; ++p) {
        run = isdigit(static_cast<unsigned char>(*p)) ? run + 1 : 0;
        if (run > 9)
            return false;
    }
    return true;
}

void CheckAgainstScan(const char* text)
{
    static const char* const kFormats[] = {"%d", "%d.%d", "%d.%d.%d", "%d.%d.%d.%d"};
    for (int count = 1; count <= 4; ++count) {
        int32_t read[4] = {-7, -7, -7, -7};
        const int32_t n = System_Version::ScanDottedNumbers(text, read, count);
        FUZZ_CHECK(n >= 0 && n <= count);
        for (int32_t i = n; i < 4; ++i)
            FUZZ_CHECK(read[i] == -7);
        if (!NumbersFitInt(text))
            continue;
        int scanned[4] = {-7, -7, -7, -7};
        int m =
            sscanf(text, kFormats[count - 1], &scanned[0], &scanned[1], &scanned[2], &scanned[3]);
        if (m < 0)
            m = 0;
        FUZZ_CHECK(n == m);
        for (int32_t i = 0; i < n; ++i)
            FUZZ_CHECK(read[i] == scanned[i]);
    }
}

void CheckQuad(const char* text)
{
    const Quad quad(text);
    if (!quad.IsValid()) {
        FUZZ_CHECK(quad == Quad::k_invalid);
        return;
    }
    for (int32_t i = 0; i < quad.Size(); ++i)
        FUZZ_CHECK(quad[i] >= 0);
    const Quad again(quad.ToString().c_str());
    FUZZ_CHECK(again == quad);
}

void CheckRecord(const char* text)
{
    // The text as the version and, behind its first blank, as the build.
    const char* blank = strchr(text, ' ');
    const Vellicor::VersionRecord record(text, blank ? blank + 1 : "");
    Vellicor::VersionRecord dotted4;
    FUZZ_CHECK(dotted4.ParseDotted4(record.ToDotted4().c_str()));
    for (int i = 0; i < 4; ++i)
        FUZZ_CHECK(dotted4.m_parts[i] == record.m_parts[i]);
    Vellicor::VersionRecord single;
    FUZZ_CHECK(single.ParseSingle(record.ToSingle().c_str()));
    FUZZ_CHECK(single.m_parts[2] == record.m_parts[2]);
    FUZZ_CHECK(record.Compare(record) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::Text(data, size);
    CheckAgainstScan(text.c_str());
    CheckQuad(text.c_str());
    CheckRecord(text.c_str());
    return 0;
}
