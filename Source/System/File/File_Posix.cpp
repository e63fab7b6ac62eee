// POSIX file layer: its handler table and the handlers of the simple operations (working
// directory, types, free space, folder removal, deletion, shutdown and the unsupported slots).
#include "System/File/File_Posix.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "System/Debug/LeakTracking.h"
#include "System/File/FileErrors.h"
#include "System/File/File_PosixInternal.h"
#include "System/File/LocalPath.h"

namespace System_File {

using namespace Kestrave::File;

// Serves the file requests that need little more than one system call, and gathers the POSIX
// layer's handlers into one table indexed by operation. Each handler reads its arguments from the
// StackRequest, leaves any result in it and answers true or false. Apart from the type query, a
// path goes through LocalPath first, and a null Get() ends the request with kErrorInvalid. When
// chdir, getcwd, rmdir or unlink itself fails, the answer is false and no code is set here.
bool PosixSupportsSparseFiles(StackedFileRef*, StackRequest*)
{
    return false;
}

// The working directory belongs to the whole process, so this changes how relative paths resolve
// in every thread.
bool PosixSetWorkingDirectory(StackedFileRef*, StackRequest* request)
{
    LocalPath path(request->path);
    if (!path.Get()) {
        SetCode(kErrorInvalid);
        return false;
    }
    return chdir(path.Get()) == 0;
}

bool PosixUnsupported(StackedFileRef*, StackRequest*)
{
    SetCode(kErrorNotSupported);
    return false;
}

bool PosixGetWorkingDirectory(StackedFileRef*, StackRequest* request)
{
    // A negative size must stop here, since the cast below would turn it into a huge size_t.
    if (!request->outBuffer || request->outSize <= 0) {
        SetCode(kErrorInvalid);
        return false;
    }
    request->outBuffer[0] = '\0';
    // getcwd fails rather than cut the path short: /data needs an outSize of 6, terminator
    // included.
    return getcwd(request->outBuffer, static_cast<size_t>(request->outSize)) != nullptr;
}

bool PosixGetFileType(StackedFileRef*, StackRequest* request)
{
    FileInfo* info = request->info ? request->info : &request->infoData;
    // A missing path is an answer, not a failure: the type becomes kTypeNone and the request still
    // succeeds.
    info->type = StatType(request->path);
    return true;
}

bool PosixGetFreeSpace(StackedFileRef*, StackRequest* request)
{
    LocalPath path(request->path);
    if (!path.Get() || path.Length() == 0) {
        SetCode(kErrorInvalid);
        return false;
    }
    // A path that does not exist yet is measured on the nearest folder above it that does.
    char* text = path.Data();
    struct statvfs volume;
    // Each failed turn cuts the last component, whatever the error was: /data/new/x is tried as
    // /data/new, /data and /. A failure on the root, or on a name with no '/' left, ends the loop.
    while (statvfs(text, &volume) != 0) {
        char* last = std::strrchr(text, '/');
        if (!last) {
            SetCode(kErrorInvalid);
            return false;
        }
        if (last == text) {
            if (text[1] == '\0') {
                SetCode(kErrorInvalid);
                return false;
            }
            text[1] = '\0'; // the root stays
        } else {
            *last = '\0';
        }
    }
    // Both factors are widened before multiplying: 4096-byte units times 2000000 free ones make
    // 8192000000, too much for 32 bits.
    request->offset = static_cast<int64_t>(volume.f_frsize) * static_cast<int64_t>(volume.f_bavail);
    return true;
}

bool PosixRemoveDirectory(StackedFileRef*, StackRequest* request)
{
    LocalPath path(request->path);
    if (!path.Get()) {
        SetCode(kErrorInvalid);
        return false;
    }
    return rmdir(path.Get()) == 0;
}

bool PosixSetSparse(StackedFileRef*, StackRequest*)
{
    return false;
}

bool PosixZeroRange(StackedFileRef*, StackRequest*)
{
    return false;
}

bool PosixDelete(StackedFileRef*, StackRequest* request)
{
    LocalPath path(request->path);
    if (!path.Get()) {
        SetCode(kErrorInvalid);
        return false;
    }
    // unlink removes the name only: a symbolic link's target stays, and an open file lives until
    // its last descriptor closes.
    return unlink(path.Get()) == 0;
}

bool PosixShutdown(StackedFileRef*, StackRequest*)
{
    Kestrave::Debug::ShutdownStreamTracking();
    return true;
}

} // namespace System_File

namespace Kestrave::File {
namespace {

// A handler's slot is its Op value divided by 8, so operations whose values fall within the same
// eight would overwrite each other.
constexpr StackOps MakePosixTable()
{
    using namespace System_File;
    StackOps table{};
    StackHandler* h = table.handlers;
    h[Op::SupportsSparseFiles / 8] = &PosixSupportsSparseFiles;
    h[Op::SetWorkingDirectory / 8] = &PosixSetWorkingDirectory;
    h[Op::Close / 8] = &PosixClose;
    h[Op::Unsupported / 8] = &PosixUnsupported;
    h[Op::GetWorkingDirectory / 8] = &PosixGetWorkingDirectory;
    h[Op::ProcessDirFast / 8] = &PosixProcessDirFast;
    h[Op::GetFileType / 8] = &PosixGetFileType;
    h[Op::Flush / 8] = &PosixFlush;
    h[Op::GetFileInfo / 8] = &PosixGetFileInfo;
    h[Op::GetFreeSpace / 8] = &PosixGetFreeSpace;
    h[Op::GetPos / 8] = &PosixGetPos;
    h[Op::GetRootLength / 8] = &PosixGetRootLength;
    h[Op::IsAbsolutePath / 8] = &PosixIsAbsolutePath;
    h[Op::IsFileLocked / 8] = &PosixIsFileLocked;
    h[Op::MakeAbsolutePath / 8] = &PosixMakeAbsolutePath;
    h[Op::CreateDirectory / 8] = &PosixCreateDirectory;
    h[Op::Move / 8] = &PosixMove;
    h[Op::Copy / 8] = &PosixCopy;
    h[Op::Open / 8] = &PosixOpen;
    h[Op::Read / 8] = &PosixRead;
    h[Op::ReadAt / 8] = &PosixReadAt;
    h[Op::RemoveDirectory / 8] = &PosixRemoveDirectory;
    h[Op::SetCacheMode / 8] = &PosixSetCacheMode;
    h[Op::SetEOF / 8] = &PosixSetEOF;
    h[Op::SetAttributes / 8] = &PosixSetAttributes;
    h[Op::SetPos / 8] = &PosixSetPos;
    h[Op::SetSparse / 8] = &PosixSetSparse;
    h[Op::ZeroRange / 8] = &PosixZeroRange;
    h[Op::Delete / 8] = &PosixDelete;
    h[Op::Write / 8] = &PosixWrite;
    h[Op::WriteAt / 8] = &PosixWriteAt;
    h[Op::Shutdown / 8] = &PosixShutdown;
    return table;
}

} // namespace

const StackOps FileStack_Posix = MakePosixTable();

} // namespace Kestrave::File
