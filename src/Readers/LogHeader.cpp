// The core log's header line, compiled once at program start.
#include "FileReaderBase.h"
#include "PatternMatch.h"

namespace Vellicor {
namespace {

const boost::regex g_logHeader =
    CompilePattern("# System started at (\\d+)-(\\d+)-(\\d+)\\s+(\\d+):(\\d+):(\\d+).(\\d+).*");

} // namespace

const boost::regex& LogHeaderPattern()
{
    return g_logHeader;
}

} // namespace Vellicor
