// First forms of the listfile functions that table loading calls: no names are known, so no
// table is built from them, the name list counts as complete and no attributes are read.
#include "Packages/Tesral/ListfileTables.h"

namespace System_SFile {

bool BuildNameTablesFromListfile(Archive*, HashEntryTable*, BlockEntryTable*)
{
    return false;
}

bool AcquireListfile(Archive*)
{
    return true;
}

void ReleaseListfile(Archive*) {}

bool ReadAttributes(Archive*, bool)
{
    return true;
}

} // namespace System_SFile
