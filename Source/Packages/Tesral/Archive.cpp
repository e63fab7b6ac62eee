// The archive object: its serial number.
#include "Packages/Tesral/Archive.h"

namespace System_SFile {

namespace {

std::atomic<uint32_t> s_nextSerial{0x80000000u};

} // namespace

Archive::Archive() : m_serial(s_nextSerial.fetch_add(1)) {}

Archive::~Archive() = default;

} // namespace System_SFile
