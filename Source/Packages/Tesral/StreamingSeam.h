// The archive library's one way to the streaming storage's queries about archive storage files.
//
// Until streaming installs its own functions the answers are those of a process without
// streaming: no stream is streamed, every range is local, every storage is read-only and marking
// a range remote fails.
#pragma once

#include <cstdint>

namespace Kestrave::File {
struct StreamRecord;
}

namespace System_Tesral {

struct StreamingSeam
{
    // The streaming-initialised flag.
    bool (*isInitialised)();
    // The stream has a storage unit (its file is streamed).
    bool (*isStreamed)(Kestrave::File::StreamRecord* stream);
    bool (*isRangeLocal)(Kestrave::File::StreamRecord* stream, int64_t offset, int64_t length);
    bool (*markRangeRemote)(Kestrave::File::StreamRecord* stream, int64_t offset, int64_t length);
    bool (*isStorageReadOnly)(Kestrave::File::StreamRecord* stream);
};

const StreamingSeam& GetStreamingSeam();
// Installs the functions (copied); null restores the defaults.
void SetStreamingSeam(const StreamingSeam* seam);

} // namespace System_Tesral
