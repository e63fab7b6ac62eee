// No archive is written by this library yet, so no storage carries a checkpoint to restore.
#include "Packages/Tesral/WriteCheckpoint.h"

namespace System_SFile {

bool RestoreArchiveCheckpoint(System_Tesral::StackedHandleRef*)
{
    return true;
}

} // namespace System_SFile
