// The streaming layer's handlers, shared by the files that define them and the table.
#pragma once

#include "System/File/StackedFile.h"

namespace Kestrave::Streaming::FileStack_Streaming {

// Runs the request on the layer below.
inline bool PassDown(File::StackedFileRef* self, File::StackRequest* request)
{
    return File::StackCall(File::NextLayer(self), request);
}

bool LayerGetFileType(File::StackedFileRef* self, File::StackRequest* request);
bool LayerGetFileInfo(File::StackedFileRef* self, File::StackRequest* request);
bool LayerProcessDirFast(File::StackedFileRef* self, File::StackRequest* request);
bool LayerDelete(File::StackedFileRef* self, File::StackRequest* request);

} // namespace Kestrave::Streaming::FileStack_Streaming
