// The flow's intermediate output record: opening, replacing and removing the report file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CommonMain.h"
#include "OutputFiles.h"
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

// Makes the stream and the file the record's own, the file tracked in place of the one before.
void TakeFile(OutputFile* record, const char* path, FILE* stream)
{
    if (record->Output && record->Output != stdout)
        fclose(record->Output);
    if (record->Filename[0] != '\0' && strcmp(record->Filename, path) != 0 &&
        !IsSameFile(record->Filename, stream))
        remove(record->Filename);
    Vellicor::OutputFiles::Untrack(record->TrackSlot);
    Kestrave::String::Copy(record->Filename, path, sizeof record->Filename);
    record->Output = stream;
    record->TrackSlot = Vellicor::OutputFiles::Track(path);
}

} // namespace

OutputFile::OutputFile() : Output(stdout), TrackSlot(-1)
{
    Filename[0] = '\0';
}

OutputFile::~OutputFile()
{
    if (Output && Output != stdout)
        fclose(Output);
    Output = nullptr;
    RemoveOutputFile(this);
}

void RemoveOutputFile(OutputFile* record)
{
    if (record->Filename[0] != '\0')
        remove(record->Filename);
    record->Filename[0] = '\0';
    Vellicor::OutputFiles::Untrack(record->TrackSlot);
    record->TrackSlot = -1;
}

bool CreateOwnOutputFile(OutputFile* record, std::string* name)
{
    std::string path;
    const int fd = Vellicor::OutputFiles::CreateUnique("System-", ".TEMP", &path);
    if (fd < 0)
        return false;
    FILE* stream = fdopen(fd, "wb");
    if (!stream) {
        const int error = errno;
        close(fd);
        remove(path.c_str());
        errno = error;
        return false;
    }
    TakeFile(record, path.c_str(), stream);
    if (name)
        *name = path;
    return true;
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
    TakeFile(record, path, stream);
    return true;
}
