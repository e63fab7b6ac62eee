// Fuzz harness of the agent-database reader: the input is an agent.db file scanned line by line
// for install and uninstall folders. What is queued is an absolute path, and the roots are the
// queued install folders, so there are never more of them.
#include "CollectorReporter.h"
#include "FuzzSupport.h"
#include "Readers/FileReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path =
        FuzzSupport::WriteScratchFile("Agent/agent.db", FuzzSupport::Text(data, size));
    Vellicor::MessageReporter reporter = FuzzSupport::ReadingReporter();
    std::vector<std::string> queued;
    Vellicor::FileReaderAgentDbFile reader(reporter, "agent.db",
                                           [&queued](const std::string& queuedPath) {
                                               queued.push_back(queuedPath);
                                               return true;
                                           });
    FUZZ_CHECK(reader.ProcessFile(path));
    FUZZ_CHECK(reader.Roots().size() <= queued.size());
    for (const std::string& folder : queued)
        FUZZ_CHECK(!folder.empty() && folder[0] == '/');
    return 0;
}
