// Code signatures and autorelease pools: ELF files carry no signatures and the platform has no
// object-framework pools, so these answer "not signed" and do nothing.
#include <sys/stat.h>

#include "System/Process/Process.h"

namespace Kestrave::Process {

int32_t CheckCodeSignature(const char* path)
{
    struct stat st;
    if (!path || !*path || stat(path, &st) != 0)
        return 4;
    return 1;
}

bool GetSignerOrganization(const char*, char* out, uint64_t size)
{
    if (out && size > 0)
        out[0] = '\0';
    return false;
}

bool IsSignedByMaker(const char* path)
{
    // Only a valid signature could name the maker; none is valid here.
    return CheckCodeSignature(path) == 0;
}

void AutoreleasePoolCreate(void** pool)
{
    if (pool)
        *pool = nullptr;
}

void AutoreleasePoolRelease(void** pool)
{
    if (pool)
        *pool = nullptr;
}

} // namespace Kestrave::Process
