// Test helper: while one lives, folder listings report no entry types, the way some network and
// older file systems list their folders, so that the fallback through each entry's status runs.
#pragma once

#include "System/File/File_Posix.h"

namespace TestSupport {

class HiddenListedTypes
{
public:
    explicit HiddenListedTypes(bool hide) { Kestrave::File::s_hideListedTypes = hide; }
    ~HiddenListedTypes() { Kestrave::File::s_hideListedTypes = false; }
    HiddenListedTypes(const HiddenListedTypes&) = delete;
    HiddenListedTypes& operator=(const HiddenListedTypes&) = delete;
};

} // namespace TestSupport
