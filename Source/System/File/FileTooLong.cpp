// The reason behind a file request that failed on a path too long for the system: a whole path of
// PATH_MAX bytes or more, or a name in it longer than NAME_MAX, which no call can take.
#include <climits>
#include <cstring>

#include "System/File/FileRequest.h"
#include "System/String/Path.h"

namespace System_File {
namespace {

using namespace Kestrave::File;

// The front's name of the operation, for the message.
const char* OperationName(int64_t op)
{
    switch (op) {
    case Op::SupportsSparseFiles:
        return "SupportsSparseFiles";
    case Op::SetWorkingDirectory:
        return "SetWorkingDirectory";
    case Op::ProcessDirFast:
        return "ProcessDirFast";
    case Op::GetFileType:
        return "GetFileType";
    case Op::GetFileInfo:
        return "GetPathInfo";
    case Op::GetFreeSpace:
        return "GetFreeSpace";
    case Op::IsFileLocked:
        return "IsFileLocked";
    case Op::MakeAbsolutePath:
        return "MakeAbsolutePath";
    case Op::CreateDirectory:
        return "CreateDirectory";
    case Op::Move:
        return "Move";
    case Op::Copy:
        return "Copy";
    case Op::Open:
        return "Open";
    case Op::RemoveDirectory:
        return "RemoveDirectory";
    case Op::SetAttributes:
        return "SetAttributes";
    case Op::Delete:
        return "Delete";
    default:
        return "file request";
    }
}

// Pushes the reason when the path is over either limit; true when it did.
bool NoteIfTooLong(const char* what, const char* path)
{
    if (!path)
        return false;
    const size_t length = std::strlen(path);
    if (length >= PATH_MAX)
        return !Kestrave::Path::FailTooLong(what, path, length, PATH_MAX - 1);
    size_t longest = 0;
    for (const char* p = path; *p;) {
        const size_t name = std::strcspn(p, "/\\");
        longest = name > longest ? name : longest;
        p += name;
        if (*p)
            ++p;
    }
    if (longest > NAME_MAX)
        return !Kestrave::Path::FailTooLong(what, path, longest, NAME_MAX);
    return false;
}

} // namespace

void NoteTooLongPath(const StackRequest* request)
{
    // Stream requests carry no path of their own.
    if (!request || request->stream)
        return;
    const char* what = OperationName(request->op);
    if (!NoteIfTooLong(what, request->path) && (request->op == Op::Move || request->op == Op::Copy))
        NoteIfTooLong(what, request->path2);
}

} // namespace System_File
