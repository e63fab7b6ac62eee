// The file calls of the partial files. Each runs on the stack given, or on the local file stack
// (below the streaming layer) when the stack is null, so that a partial file, its meta file and
// its lock file are never streamed themselves.
#pragma once

#include <cstdint>

#include "System/File/File.h"

namespace Kestrave::Storage::LocalFile {

bool Open(File::StackedFileRef* stack, const char* path, uint32_t mode,
          File::PreallocParams* params, File::StreamRecord** out);
// True only when all count bytes were read or written.
bool ReadAt(File::StackedFileRef* stack, File::StreamRecord* stream, void* buffer, int64_t offset,
            int32_t count);
bool WriteAt(File::StackedFileRef* stack, File::StreamRecord* stream, const void* data,
             int64_t offset, int32_t count);
bool Flush(File::StackedFileRef* stack, File::StreamRecord* stream);
bool Delete(File::StackedFileRef* stack, const char* path);
bool GetPathInfo(File::StackedFileRef* stack, const char* path, File::FileInfo* out);

} // namespace Kestrave::Storage::LocalFile
