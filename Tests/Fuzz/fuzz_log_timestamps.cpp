// Fuzz harness of the log time stamps: the input is a log file. Its header is read the way the
// agent-log reader reads it (start time and port), and every line goes through the default line
// stamp reader and the setup-log one, each carrying its time from line to line. A stamp reader
// leaves the line or the text behind the stamp, never anything else.
#include "CollectorReporter.h"
#include "FuzzSupport.h"
#include "Readers/FileReaders.h"

namespace {

bool EndsWith(const std::string& text, const std::string& tail)
{
    return tail.size() <= text.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void ReadStamp(Vellicor::FileReaderBase& reader, Kestrave::Time::Timestamp* time,
               const std::string& line)
{
    std::string rest = line;
    reader.ParseLine(time, &rest);
    FUZZ_CHECK(EndsWith(line, rest));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::Text(data, size);
    const std::string path = FuzzSupport::WriteScratchFile("Logs/Agent.log", text);
    Vellicor::MessageReporter reporter = FuzzSupport::ReadingReporter();

    Vellicor::FileReaderAgentLogFile agentLog(reporter, "agent.log");
    Kestrave::Time::Timestamp start = 0;
    FUZZ_CHECK(agentLog.ReadHeader(&start, path));
    FUZZ_CHECK(agentLog.Port() >= -1);

    Vellicor::FileReaderBase anyLog(reporter, "Logs", ".*", 1);
    Vellicor::FileReaderBootstrapperLogFile setupLog(reporter, "setup.log");
    Kestrave::Time::Timestamp anyTime = start, setupTime = start;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(begin, end - begin);
        ReadStamp(anyLog, &anyTime, line);
        ReadStamp(setupLog, &setupTime, line);
        begin = end + 1;
    }
    return 0;
}
