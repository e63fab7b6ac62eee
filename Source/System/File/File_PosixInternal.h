// Internal to the POSIX layer: its handlers, one per slot, spread over the files of the layer,
// and the helpers they share.
#pragma once

#include <sys/stat.h>

#include "System/File/StackedFile.h"

namespace System_File {

namespace File = Kestrave::File;
using Kestrave::File::StackedFileRef;
using Kestrave::File::StackRequest;

// File_Posix.cpp: the small handlers.
bool PosixSupportsSparseFiles(StackedFileRef* self, StackRequest* request);
bool PosixSetWorkingDirectory(StackedFileRef* self, StackRequest* request);
bool PosixUnsupported(StackedFileRef* self, StackRequest* request);
bool PosixGetWorkingDirectory(StackedFileRef* self, StackRequest* request);
bool PosixGetFileType(StackedFileRef* self, StackRequest* request);
bool PosixGetFreeSpace(StackedFileRef* self, StackRequest* request);
bool PosixRemoveDirectory(StackedFileRef* self, StackRequest* request);
bool PosixSetSparse(StackedFileRef* self, StackRequest* request);
bool PosixZeroRange(StackedFileRef* self, StackRequest* request);
bool PosixDelete(StackedFileRef* self, StackRequest* request);
bool PosixShutdown(StackedFileRef* self, StackRequest* request);
// File_PosixPosition.cpp: positions, size and cache mode of a stream.
bool PosixGetPos(StackedFileRef* self, StackRequest* request);
bool PosixSetPos(StackedFileRef* self, StackRequest* request);
bool PosixSetEOF(StackedFileRef* self, StackRequest* request);
bool PosixSetCacheMode(StackedFileRef* self, StackRequest* request);
// File.cpp: closing and flushing a stream.
bool PosixClose(StackedFileRef* self, StackRequest* request);
bool PosixFlush(StackedFileRef* self, StackRequest* request);
// File_PosixOpen.cpp
bool PosixOpen(StackedFileRef* self, StackRequest* request);
// File_PosixReadWrite.cpp
bool PosixRead(StackedFileRef* self, StackRequest* request);
bool PosixReadAt(StackedFileRef* self, StackRequest* request);
bool PosixWrite(StackedFileRef* self, StackRequest* request);
bool PosixWriteAt(StackedFileRef* self, StackRequest* request);
// File_PosixInfo.cpp
bool PosixGetFileInfo(StackedFileRef* self, StackRequest* request);
bool PosixSetAttributes(StackedFileRef* self, StackRequest* request);
// File_PosixDir.cpp
bool PosixProcessDirFast(StackedFileRef* self, StackRequest* request);
// File_PosixPath.cpp
bool PosixGetRootLength(StackedFileRef* self, StackRequest* request);
bool PosixIsAbsolutePath(StackedFileRef* self, StackRequest* request);
bool PosixMakeAbsolutePath(StackedFileRef* self, StackRequest* request);
// File_PosixDirectory.cpp
bool PosixCreateDirectory(StackedFileRef* self, StackRequest* request);
// File_PosixCopy.cpp
bool PosixCopy(StackedFileRef* self, StackRequest* request);
bool PosixMove(StackedFileRef* self, StackRequest* request);
bool PosixIsFileLocked(StackedFileRef* self, StackRequest* request);

// Fills a stream's information from a status (Open and GetFileInfo).
void FillStreamInfo(Kestrave::File::StreamRecord* stream, const struct stat& status);
// Fills the information of a path query from its status (GetFileInfo, listings).
void FillPathInfo(Kestrave::File::FileInfo* info, const struct stat& status);

} // namespace System_File
