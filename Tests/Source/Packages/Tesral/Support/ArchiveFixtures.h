// Test-side stand-ins of an archive open: an archive object with a name, given a handle as the
// open functions give it (internal count 1, one external reference).
#pragma once

#include <cstdint>

#include "Packages/Tesral/ArchiveObject/Archive.h"

namespace TesralTest {

// The handle of a new archive; 0 (and the archive deleted) when the table is full.
HSArchive OpenTestArchive(const char* name, uint32_t priority = 0,
                          System_SFile::Archive** archive = nullptr);
// True when every slot of the library's table is free.
bool AllSlotsFree();

} // namespace TesralTest
