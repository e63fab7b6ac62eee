// Helper program of the archive memory tests: opens the archive named by its first argument with
// the open flags of its second (hexadecimal), runs the consistency check (or, given a member name
// as the third argument, reads that member's first 4 KiB instead) and prints what it found and
// the resident memory it took:
//   opened=<0|1> checked=<0|1> blocks=<count> before_kib=<kibibytes> peak_kib=<kibibytes>
// checked is then whether the read succeeded.
// before_kib is the process's resident memory just before the open, peak_kib its highest resident
// memory from then on (the peak is reset first), so that what a sanitizer's runtime holds from
// the start is told apart from what the open and the check took.
#include <cstdio>
#include <cstdlib>

#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "ResidentMemory.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    SFileDisableRepair(true);
    const uint32_t flags = uint32_t(strtoul(argv[2], nullptr, 16));
    ResidentMemory::ResetPeak();
    const long before = ResidentMemory::StatusKib("VmRSS");
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    const bool opened = SFileOpenArchive(argv[1], 0, flags, &handle);
    bool checked = false;
    uint32_t blocks = 0;
    if (opened && argc > 3) {
        HSFile file = nullptr;
        static char buffer[4096];
        uint32_t read = 0;
        checked = SFileOpenFile(handle, argv[3], 0, &file) &&
                  SFileReadFile(file, buffer, sizeof buffer, &read) && read == sizeof buffer;
        if (file != nullptr)
            SFileCloseFile(file);
        blocks = SFileGetBlockCount(handle);
        SFileCloseArchive(handle);
    } else if (opened) {
        checked = SFileCheckArchive(handle);
        blocks = SFileGetBlockCount(handle);
        SFileCloseArchive(handle);
    }
    printf("opened=%d checked=%d blocks=%u before_kib=%ld peak_kib=%ld\n", opened ? 1 : 0,
           checked ? 1 : 0, blocks, before, ResidentMemory::StatusKib("VmHWM"));
    return 0;
}
