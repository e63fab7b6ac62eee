// Test helper of the reader, version, proxy and window tests: the shared temporary folder and the
// collector tests' message collector under the names these tests use.
#pragma once

#include "CollectorMessages.h"
#include "Support/TempFolder.h"

namespace TestReaders {

using ScratchFolder = TestSupport::TempFolder;
using Messages = TestCollector::Messages;

} // namespace TestReaders
