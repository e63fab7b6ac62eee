// The write checkpoint of an archive's storage file: an interrupted commit is restored from it
// before the archive is opened.
#pragma once

#include "Packages/Tesral/StackedTesral.h"

namespace System_SFile {

// Restores the storage from its checkpoint when one is left; true when nothing is left to do.
bool RestoreArchiveCheckpoint(System_Tesral::StackedHandleRef* storage);

} // namespace System_SFile
