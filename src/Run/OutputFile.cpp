// The flow's intermediate output record: opening, replacing and removing the report file.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CommonMain.h"
#include "System/String/String.h"

namespace {

// Whether the named file is the file behind the open stream (same device and inode), so that
// replacing "System.TEMP" by "./System.TEMP" does not remove the file just opened.
bool IsSameFile(const char* name, FILE* stream)
{
    struct stat byName;
    struct stat byStream;
    return stat(name, &byName) == 0 && fstat(fileno(stream), &byStream) == 0 &&
           byName.st_dev == byStream.st_dev && byName.st_ino == byStream.st_ino;
}

} // namespace

OutputFile::OutputFile() : Output(stdout)
{
    Filename[0] = '\0';
}

OutputFile::~OutputFile()
{
    if (Output && Output != stdout)
        fclose(Output);
    Output = nullptr;
    if (Filename[0] != '\0')
        remove(Filename);
}

bool SetOutputFilename(OutputFile* record, const char* path)
{
    if (!record || !path)
        return false;
    // A name that the record cannot hold whole would later remove a different file.
    FILE* stream = strlen(path) < sizeof record->Filename ? fopen(path, "wb") : nullptr;
    if (!stream) {
        const int error = strlen(path) < sizeof record->Filename ? errno : ENAMETOOLONG;
        const std::string text =
            std::string("fopen(") + path + ", wb) failed, errno=" + std::to_string(error);
        PrintWarning(text.c_str());
        return false;
    }
    if (record->Output && record->Output != stdout)
        fclose(record->Output);
    if (record->Filename[0] != '\0' && strcmp(record->Filename, path) != 0 &&
        !IsSameFile(record->Filename, stream))
        remove(record->Filename);
    Kestrave::String::Copy(record->Filename, path, sizeof record->Filename);
    record->Output = stream;
    return true;
}
