// The standard descriptors of a program started with some of them closed: each closed one of 0, 1
// and 2 is opened on /dev/null, before the program opens anything else. Otherwise the first file or
// connection opened would become standard output or standard error, and what the program prints
// would land in it (a report, the archive, the display's connection).
#pragma once

namespace Vellicor::StandardDescriptors {

// Opens every closed one of the three on /dev/null; call first thing in main.
void OpenClosed();

} // namespace Vellicor::StandardDescriptors
