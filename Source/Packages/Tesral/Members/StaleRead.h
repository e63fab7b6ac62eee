// Whether a reader's view of an archive is still the file's: an archive object that changes
// nothing itself reads its members through tables loaded once, while another writer may change
// the file and put new bytes where those tables point. Every member read is checked afterwards
// against the header the archive was read from.
#pragma once

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace System_SFile {

// False with the reason on the error stack when the archive changes nothing itself and the
// header stored in its file is no longer the one it was read from: another writer's session has
// begun (the header is marked until its commit) or committed (another header). True for an
// archive in its own session, and for storage that is not a local file.
bool ReadStillCurrent(Archive* archive);

} // namespace System_SFile
