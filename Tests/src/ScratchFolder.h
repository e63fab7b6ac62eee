// Test helper of the reader, version, proxy and window tests: the collector tests' temporary tree
// and message collector under the names these tests use.
#pragma once

#include "TempTree.h"

namespace TestReaders {

using ScratchFolder = TestCollector::TempTree;
using Messages = TestCollector::Messages;

} // namespace TestReaders
