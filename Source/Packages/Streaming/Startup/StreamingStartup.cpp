// The streaming package's start-up: the one step that cannot be constant-initialised, the start
// tick of the streaming statistics, taken before main. The installed queue's pointer, the rest of
// the statistics and the HTTP user agent are constant-initialised by their modules.
//
// Like the core's start-up object, this file is not archived with the package: the build adds it
// to every executable that links the package, since nothing references it.
#include "Packages/Streaming/Transport/StreamingStatistics.h"

namespace {

struct StreamingStartup
{
    StreamingStartup()
    {
        Kestrave::Streaming::Statistics().RestartTick(Kestrave::Streaming::StatisticsNow());
    }
};

StreamingStartup s_StreamingStartup;

} // namespace
