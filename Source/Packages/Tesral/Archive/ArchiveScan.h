// The scan of an archive's storage for its header (internal to the open functions).
#pragma once

#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace System_SFile {

// Scans the archive's storage from its header position in 4096-byte reads at 512-byte steps,
// following user-data headers, and takes the first valid header (with 0x20 the last one). On
// success the archive's header, sector size and end are set and its storage reads are
// archive-relative from then on. Fails with 108, 2100 or 2200 (the tables of 0x800).
bool ScanForArchive(Archive* archive, uint32_t flags);

// Logs a damaged header range and asks for it again; false when that cannot be done.
bool HandleTSRHeaderError(System_Tesral::StackedHandle* storage, int64_t offset, int64_t length);

} // namespace System_SFile
