// Leak registries of open file streams and of thread records.
//
// The file layer tracks every stream it opens and untracks it when it closes it; the threading
// module does the same for its thread records. At shutdown every record still registered is
// reported on stderr as one line "Leaked <type> <address> {<description>}". The description of a
// record comes from a describer that the owning module registers; without one it is empty.
#pragma once

#include <cstdint>

namespace Kestrave::File {
struct StreamRecord;
} // namespace Kestrave::File

namespace Kestrave::Thread {
struct ThreadRecord;
} // namespace Kestrave::Thread

namespace Kestrave::Debug {

// Writes a record's description into buffer (size bytes), terminated.
using StreamDescriber = void (*)(const File::StreamRecord* stream, char* buffer, uint32_t size);
using ThreadDescriber = void (*)(const Thread::ThreadRecord* thread, char* buffer, uint32_t size);

// Install the owning module's describer; null restores the empty description. Return the
// previous describer.
StreamDescriber SetStreamDescriber(StreamDescriber describer);
ThreadDescriber SetThreadDescriber(ThreadDescriber describer);

// Add or remove one record; true when the set changed. A null record is ignored.
bool TrackStream(File::StreamRecord* stream);
bool UntrackStream(File::StreamRecord* stream);
bool TrackThread(Thread::ThreadRecord* thread);
bool UntrackThread(Thread::ThreadRecord* thread);

// True when nothing is registered; otherwise one line per record on stderr and false. The set is
// read without its lock: call these only when no stream or thread opens or closes.
bool ReportLeakedStreams();
bool ReportLeakedThreads();

// Report as above, then destroy the registry; a later use creates it afresh.
bool ShutdownStreamTracking();
bool ShutdownThreadTracking();

} // namespace Kestrave::Debug
