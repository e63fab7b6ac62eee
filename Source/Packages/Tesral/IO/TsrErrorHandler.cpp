// The base and standalone-repair error handlers of archive members.
#include "Packages/Tesral/IO/TsrErrorHandler.h"

#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/TesralErrors.h"

namespace Kestrave::Tesral {

// Answers the damage callbacks of member reads and writes. The base callbacks that name a member
// share one helper, which puts the operation and the member's description into an error and
// returns false. The transform and bad-sector callbacks get no member and refuse silently. The
// derived handler overrides just those two: one gathers sector indices as a read goes on, the
// other hands the gathered list out afterwards.
bool TsrErrorHandler::Disabled(const char* operation, const System_Tesral::StackedHandle* member)
{
    char name[System_Tesral::kHandleDescriptionChars];
    System_Tesral::DescribeHandle(member, name, sizeof name);
    System_Tesral::ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR,
                                     "'%s' error handler disabled for '%s'.", operation, name);
    return false;
}

bool TsrErrorHandler::HandleInitSectorTableError(System_Tesral::StackedHandle* member, void*,
                                                 int64_t, uint32_t)
{
    return Disabled("HandleInitSectorTableError", member);
}

bool TsrErrorHandler::HandleReadChecksumError(System_Tesral::StackedHandle* member)
{
    return Disabled("HandleReadChecksumError", member);
}

bool TsrErrorHandler::HandleTransformError(uint32_t)
{
    return false;
}

bool TsrErrorHandler::HandleReadTSRFileError(System_Tesral::StackedHandle* member, void*, int64_t,
                                             uint32_t*)
{
    return Disabled("HandleReadTSRFileError", member);
}

bool TsrErrorHandler::HandleWriteFileError(System_Tesral::StackedHandle* member, const void*,
                                           int64_t)
{
    return Disabled("HandleWriteFileError", member);
}

bool TsrErrorHandler::HandleMD5BlockError(System_Tesral::StackedHandle* member, const uint8_t*,
                                          uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*)
{
    return Disabled("HandleMD5BlockError", member);
}

bool TsrErrorHandler::HandleNonStreamableFileError(System_Tesral::StackedHandle* member, void*,
                                                   int64_t, uint32_t)
{
    return Disabled("HandleNonStreamableFileError", member);
}

// False tells the caller that no list is kept, as opposed to true with an empty list.
bool TsrErrorHandler::GetBadSectors(std::vector<int32_t>*)
{
    return false;
}

bool TsrStandaloneRepairErrorHandler::HandleTransformError(uint32_t sectorIndex)
{
    // Indices are appended in call order, and a sector reported twice is listed twice.
    m_badSectors.push_back(int32_t(sectorIndex));
    return true;
}

bool TsrStandaloneRepairErrorHandler::GetBadSectors(std::vector<int32_t>* out)
{
    // The list replaces what the caller's vector held. A null pointer still gets true, so it can
    // be used to ask whether a list is kept.
    if (out != nullptr && out != &m_badSectors)
        *out = m_badSectors;
    return true;
}

} // namespace Kestrave::Tesral
