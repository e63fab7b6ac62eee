// File API, paths: types and information, attributes, free space, path forms, working folder,
// folders, deletion, moving, copying and folder listing.
#include "System/File/File.h"
#include "System/File/FileRequest.h"

namespace Kestrave::File {

using System_File::RunRequest;

// Wraps each path operation in a zero-initialised StackRequest, whose op selects the handler that
// the stack runs. RunRequest uses the given stack, or takes the current one when the stack is
// null, which is how the overloads without a stack work. Answers come back inside the request, in
// info, offset or the caller's buffer, so they are read only after it succeeds. Type lookups turn
// every failure into kTypeNone, and the yes-or-no questions built on them then compare types.
int32_t GetFileTypeOnStack(StackedFileRef* stack, const char* path)
{
    if (!path)
        return kTypeNone;
    StackRequest request{};
    request.op = Op::GetFileType;
    request.path = path;
    request.info = &request.infoData;
    if (!RunRequest(stack, &request))
        return kTypeNone;
    return request.info->type;
}

int32_t GetFileType(const char* path)
{
    return GetFileTypeOnStack(nullptr, path);
}

bool IsFile(const char* path)
{
    return GetFileType(path) == kTypeFile;
}

bool IsFile(StackedFileRef* stack, const char* path)
{
    return GetFileTypeOnStack(stack, path) == kTypeFile;
}

bool IsDirectory(const char* path)
{
    return GetFileType(path) == kTypeDirectory;
}

bool IsDirectory(StackedFileRef* stack, const char* path)
{
    return GetFileTypeOnStack(stack, path) == kTypeDirectory;
}

// False covers a null path and a failed lookup as well as a missing entry.
bool Exists(const char* path)
{
    return GetFileType(path) != kTypeNone;
}

namespace {

// Asks the layers under the streaming layer where there are any, so the Local questions can differ
// from their plain counterparts. The null test comes first to spare taking a reference on the
// stack.
int32_t LocalType(const char* path)
{
    if (!path)
        return kTypeNone;
    StackedFileRef local;
    GetLocalFileStack(&local);
    return GetFileTypeOnStack(&local, path);
}

} // namespace

bool IsFileLocal(const char* path)
{
    return LocalType(path) == kTypeFile;
}

bool IsDirectoryLocal(const char* path)
{
    return LocalType(path) == kTypeDirectory;
}

bool ExistsLocal(const char* path)
{
    return LocalType(path) != kTypeNone;
}

bool GetPathInfo(StackedFileRef* stack, const char* path, FileInfo* out)
{
    StackRequest request{};
    request.op = Op::GetFileInfo;
    request.path = path;
    // Points the request at its own storage, so the information must be copied out before the
    // request goes out of scope.
    request.info = &request.infoData;
    request.infoFields = 0;
    request.infoUnused = -1;
    bool ok = RunRequest(stack, &request);
    // On failure the caller's structure is left untouched. A null out is allowed and makes this a
    // plain success test.
    if (ok && out && request.info)
        *out = *request.info;
    return ok;
}

bool GetPathInfo(const char* path, FileInfo* out)
{
    return GetPathInfo(nullptr, path, out);
}

bool SetAttributes(const char* path, uint32_t attributes)
{
    StackRequest request{};
    request.op = Op::SetAttributes;
    request.path = path;
    // Marks the attributes as the one field of infoData that this request means to set.
    request.infoFields = kInfoAttributes;
    request.infoData.attributes = attributes;
    request.info = &request.infoData;
    return RunRequest(&request);
}

int64_t GetFreeSpace(const char* path)
{
    StackRequest request{};
    request.op = Op::GetFreeSpace;
    request.path = path;
    // A result of 0 can mean a full volume or a failed request; the return value does not tell
    // them apart.
    return RunRequest(&request) ? request.offset : 0;
}

int32_t GetRootLength(const char* path)
{
    StackRequest request{};
    request.op = Op::GetRootLength;
    request.path = path;
    // The length travels in the 64-bit offset field and is narrowed here. A failed request reads
    // as 0.
    return RunRequest(&request) ? static_cast<int32_t>(request.offset) : 0;
}

bool IsAbsolutePath(const char* path)
{
    StackRequest request{};
    request.op = Op::IsAbsolutePath;
    request.path = path;
    return RunRequest(&request);
}

bool MakeAbsolutePath(const char* path, char* out, int32_t outSize, bool resolveLinks)
{
    StackRequest request{};
    request.op = Op::MakeAbsolutePath;
    request.path = path;
    request.outBuffer = out;
    request.outSize = outSize;
    request.resolveLinks = resolveLinks;
    return RunRequest(&request);
}

// False also covers a request that failed, so it is no proof that the file can be opened.
bool IsFileLocked(const char* path)
{
    StackRequest request{};
    request.op = Op::IsFileLocked;
    request.path = path;
    return RunRequest(&request);
}

bool GetWorkingDirectory(char* out, int32_t outSize)
{
    // Empties the buffer first, so that a caller who ignores the result does not read old contents
    // if the request fails before writing. The size test keeps the write off a zero-length buffer.
    if (out && outSize > 0)
        out[0] = '\0';
    StackRequest request{};
    request.op = Op::GetWorkingDirectory;
    request.outBuffer = out;
    request.outSize = outSize;
    return RunRequest(&request);
}

bool SetWorkingDirectory(const char* path)
{
    StackRequest request{};
    request.op = Op::SetWorkingDirectory;
    request.path = path;
    return RunRequest(&request);
}

bool CreateDirectory(const char* path, bool recursive, bool clearUmask)
{
    StackRequest request{};
    request.op = Op::CreateDirectory;
    request.path = path;
    // Asks for missing parents to be made too; CreateParentDirectories relies on this to build a
    // whole chain in one call.
    request.recursive = recursive;
    request.clearUmask = clearUmask;
    return RunRequest(&request);
}

bool CreateDirectory(const char* path, bool recursive)
{
    return CreateDirectory(path, recursive, false);
}

bool RemoveDirectory(StackedFileRef* stack, const char* path)
{
    StackRequest request{};
    request.op = Op::RemoveDirectory;
    request.path = path;
    // Non-recursive on purpose of the contract: callers such as DeleteDirectoryTree empty the
    // folder before they get here.
    request.recursive = false;
    return RunRequest(stack, &request);
}

bool RemoveDirectory(const char* path)
{
    return RemoveDirectory(nullptr, path);
}

bool Delete(StackedFileRef* stack, const char* path)
{
    StackRequest request{};
    request.op = Op::Delete;
    request.path = path;
    return RunRequest(stack, &request);
}

bool Delete(const char* path)
{
    return Delete(nullptr, path);
}

bool Move(StackedFileRef* stack, const char* from, const char* to)
{
    StackRequest request{};
    request.op = Op::Move;
    // The source goes in path and the target in path2, as in Copy; swapping them would reverse the
    // operation. RunRequest checks the length of both when the request fails.
    request.path = from;
    request.path2 = to;
    return RunRequest(stack, &request);
}

bool Move(const char* from, const char* to)
{
    return Move(nullptr, from, to);
}

bool Copy(StackedFileRef* stack, const char* from, const char* to, bool overwrite)
{
    StackRequest request{};
    request.op = Op::Copy;
    request.path = from;
    request.path2 = to;
    // Only passes the caller's choice on; nothing here looks for an existing target beforehand.
    request.overwrite = overwrite;
    return RunRequest(stack, &request);
}

bool Copy(const char* from, const char* to, bool overwrite)
{
    return Copy(nullptr, from, to, overwrite);
}

// The basis of the folder functions that list entries. Its result carries more than success:
// IsDirectoryEmpty and EnumerateDirectory both count on a callback's false making it false.
bool ProcessDirFast(StackedFileRef* stack, const char* path, void* param, DirCallback callback,
                    bool noFollowLinks)
{
    StackRequest request{};
    request.op = Op::ProcessDirFast;
    request.path = path;
    // Callbacks find this pointer again in entry->param, so what it points to must outlive the
    // call.
    request.callbackParam = param;
    request.callback = callback;
    // The link choice travels in the general mode field: 1 for not following links, 0 for
    // following them.
    request.mode = noFollowLinks ? 1 : 0;
    request.dirUnused = false;
    return RunRequest(stack, &request);
}

bool ProcessDirFast(const char* path, void* param, DirCallback callback, bool noFollowLinks)
{
    return ProcessDirFast(nullptr, path, param, callback, noFollowLinks);
}

} // namespace Kestrave::File
