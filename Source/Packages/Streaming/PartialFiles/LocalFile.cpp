// The partial files' file calls on a given or the local stack.
#include "Packages/Streaming/PartialFiles/LocalFile.h"

namespace Kestrave::Storage::LocalFile {
namespace {

// The given stack, or a reference to the local one held in `local`.
File::StackedFileRef* Choose(File::StackedFileRef* stack, File::StackedFileRef* local)
{
    // A reference that holds no stack is treated like a null one.
    if (stack && stack->Get())
        return stack;
    // The answer points at the caller's own variable, which must therefore outlive the file call
    // made with it.
    File::GetLocalFileStack(local);
    return local;
}

} // namespace

bool Open(File::StackedFileRef* stack, const char* path, uint32_t mode,
          File::PreallocParams* params, File::StreamRecord** out)
{
    File::StackedFileRef local;
    return File::Open(Choose(stack, &local), path, mode, params, out);
}

bool ReadAt(File::StackedFileRef* stack, File::StreamRecord* stream, void* buffer, int64_t offset,
            int32_t count)
{
    File::StackedFileRef local;
    // Goes in as the bytes wanted and comes back as the bytes moved. If 4096 are asked for and the
    // file ends after 1000, the call succeeds with 1000 and the comparison makes the answer false.
    int32_t done = count;
    return File::ReadAt(Choose(stack, &local), stream, buffer, offset, &done, 0) && done == count;
}

bool WriteAt(File::StackedFileRef* stack, File::StreamRecord* stream, const void* data,
             int64_t offset, int32_t count)
{
    File::StackedFileRef local;
    // A short write is answered as a failure too, although part of the data may already be in the
    // file.
    int32_t done = count;
    return File::WriteAt(Choose(stack, &local), stream, data, offset, &done, 0) && done == count;
}

bool Flush(File::StackedFileRef* stack, File::StreamRecord* stream)
{
    File::StackedFileRef local;
    return File::Flush(Choose(stack, &local), stream);
}

bool Delete(File::StackedFileRef* stack, const char* path)
{
    File::StackedFileRef local;
    return File::Delete(Choose(stack, &local), path);
}

bool GetPathInfo(File::StackedFileRef* stack, const char* path, File::FileInfo* out)
{
    File::StackedFileRef local;
    return File::GetPathInfo(Choose(stack, &local), path, out);
}

} // namespace Kestrave::Storage::LocalFile
