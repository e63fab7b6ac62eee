// The product-database reader: the agent's product database in the protobuf wire format (else in
// the text format); the install path of every product install names a folder for the run to
// search and is a root.
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <fstream>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include "Readers/FileReaders.h"
#include "Readers/InstallPaths.h"
#include "proto_database.pb.h"

namespace Vellicor {
namespace {

// The largest input the protobuf parsers accept.
constexpr int64_t kMaxDatabaseSize = INT_MAX;

// Text-format errors end the parse; what was read before stays, and nothing is printed.
class SilentErrors : public google::protobuf::io::ErrorCollector
{
public:
    void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
    void AddWarning(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

} // namespace

FileReaderAgentProductDbFile::FileReaderAgentProductDbFile(MessageReporter& reporter,
                                                           const char* label,
                                                           QueuePathFunction queuePath)
    : FileReaderBase(reporter, label, R"re(.*agent/product\.db.*)re", 1),
      m_queuePath(std::move(queuePath))
{}

bool FileReaderAgentProductDbFile::ProcessFile(const std::string& path)
{
    // The size of a regular file; anything else counts as empty.
    struct stat status;
    const int64_t size = stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)
                             ? static_cast<int64_t>(status.st_size)
                             : 0;
    if (size <= 0)
        return true;
    if (size > kMaxDatabaseSize) {
        m_reporter->SendFormat(Warning, "product.db too large to parse (%lld bytes): %s",
                               static_cast<long long>(size), path.c_str());
        return true;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return true;
    std::string bytes(static_cast<size_t>(size), '\0');
    file.read(bytes.data(), size);
    bytes.resize(static_cast<size_t>(file.gcount()));
    file.close();

    proto_database::Database database;
    if (!database.ParseFromString(bytes)) {
        google::protobuf::TextFormat::Parser parser;
        SilentErrors errors;
        parser.RecordErrorsTo(&errors);
        parser.ParseFromString(bytes, &database);
    }

    for (const proto_database::ProductInstall& install : database.productinstall()) {
        const proto_database::UserSettings& settings = install.settings();
        if (!settings.has_installpath())
            continue;
        const std::string& installPath = settings.installpath();
        std::string folder;
        if (!System_Readers::UsableInstallPath(installPath, &folder)) {
            m_reporter->SendFormat(Info,
                                   "product.db install path skipped, not an absolute folder: %s",
                                   installPath.c_str());
            continue;
        }
        if (m_queuePath)
            m_queuePath(folder);
        m_roots.push_back(folder);
    }
    return true;
}

} // namespace Vellicor
