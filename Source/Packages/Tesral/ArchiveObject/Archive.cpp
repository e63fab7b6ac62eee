// The archive object: its serial number and the release of its storage handle.
#include "Packages/Tesral/ArchiveObject/Archive.h"

#include "Packages/Tesral/Archive/Listfile.h"
#include "Packages/Tesral/Archive/WriteCheckpoint.h"
#include "Packages/Tesral/IO/StackedTesral.h"

namespace System_SFile {

namespace {

std::atomic<uint32_t> s_nextSerial{0x80000000u};

} // namespace

Archive::Archive() : m_serial(s_nextSerial.fetch_add(1)) {}

Archive::~Archive()
{
    EndArchiveCheckpoint(this);
    System_Tesral::StackedHandle::Release(m_storageHandle);
}

} // namespace System_SFile
