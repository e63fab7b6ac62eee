// Fuzz harness of the product-database reader: the input is a product.db file, read in the wire
// format and, when that fails, in the text format. Every queued path is also a root, and each is
// an absolute path.
#include "CollectorReporter.h"
#include "FuzzSupport.h"
#include "Readers/FileReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path =
        FuzzSupport::WriteScratchFile("Agent/product.db", FuzzSupport::Text(data, size));
    Vellicor::MessageReporter reporter = FuzzSupport::ReadingReporter();
    std::vector<std::string> queued;
    Vellicor::FileReaderAgentProductDbFile reader(reporter, "product.db",
                                                  [&queued](const std::string& queuedPath) {
                                                      queued.push_back(queuedPath);
                                                      return true;
                                                  });
    FUZZ_CHECK(reader.ProcessFile(path));
    FUZZ_CHECK(queued == reader.Roots());
    for (const std::string& root : reader.Roots())
        FUZZ_CHECK(!root.empty() && root[0] == '/');
    return 0;
}
