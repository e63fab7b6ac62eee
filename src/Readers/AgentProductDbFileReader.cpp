// The product-database reader: the agent's product database in the protobuf wire format (else in
// the text format); the install path of every product install names a folder for the run to
// search and is a root, each folder once and a bounded number of them.
#include <cstdint>
#include <functional>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>

#include "PrintableText.h"
#include "Readers/DatabaseFile.h"
#include "Readers/FileReaders.h"
#include "Readers/InstallPaths.h"
#include "proto_database.pb.h"

namespace Vellicor {
namespace {

// The largest database read: a launcher's list of products is far smaller (and the protobuf
// parsers take at most 2 GiB).
constexpr size_t kMaxDatabaseSize = 64 * 1024 * 1024;

// Text-format errors end the parse; what was read before stays, and nothing is printed.
class SilentErrors : public google::protobuf::io::ErrorCollector
{
public:
    void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
    void AddWarning(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

// Calls `each` (when set) with every product install of a wire-format database, in order. The
// database is taken field by field, each field parsed on its own exactly as the whole message's
// parse would take it, so that one install at a time is held instead of all of them. False when
// the bytes are not a valid wire-format database.
bool ForEachWireInstall(const std::string& bytes,
                        const std::function<void(const proto_database::ProductInstall&)>& each)
{
    using google::protobuf::internal::WireFormatLite;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const int size = static_cast<int>(bytes.size());
    google::protobuf::io::CodedInputStream input(data, size);
    proto_database::Database field;
    for (;;) {
        const int start = input.CurrentPosition();
        const uint32_t tag = input.ReadTag();
        if (tag == 0)
            return start == size; // the end, or a field number 0
        if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_END_GROUP ||
            !WireFormatLite::SkipField(&input, tag))
            return false;
        const int end = input.CurrentPosition();
        field.Clear();
        if (!field.ParseFromArray(data + start, end - start))
            return false;
        if (each && field.productinstall_size() == 1)
            each(field.productinstall(0));
    }
}

} // namespace

FileReaderAgentProductDbFile::FileReaderAgentProductDbFile(MessageReporter& reporter,
                                                           const char* label,
                                                           QueuePathFunction queuePath)
    : FileReaderBase(reporter, label, R"re(.*agent/product\.db.*)re", 1),
      m_queuePath(std::move(queuePath))
{}

bool FileReaderAgentProductDbFile::ProcessFile(const std::string& path)
{
    // A regular file of at most kMaxDatabaseSize bytes; anything else counts as empty.
    std::string bytes;
    if (!System_Readers::ReadDatabaseFile(path, kMaxDatabaseSize, "product.db too large to parse",
                                          *m_reporter, &bytes))
        return true;
    if (bytes.empty())
        return true;

    System_Readers::InstallFolders folders;
    auto use = [&](const proto_database::ProductInstall& install) {
        const proto_database::UserSettings& settings = install.settings();
        if (!settings.has_installpath())
            return;
        const std::string& installPath = settings.installpath();
        std::string folder;
        std::string why;
        const System_Readers::InstallFolders::Use decision =
            folders.Consider(installPath, &folder, &why);
        if (decision == System_Readers::InstallFolders::Use::Refused)
            m_reporter->SendFormat(Info, "product.db install path skipped, %s: %s", why.c_str(),
                                   PrintableText(installPath).c_str());
        if (decision != System_Readers::InstallFolders::Use::New)
            return;
        if (m_queuePath)
            m_queuePath(folder);
        if (folders.TakeRoot(folder))
            m_roots.push_back(folder);
    };
    // The wire format is checked whole first, so that a database that turns out to be text (or
    // damaged) has not queued anything yet.
    if (ForEachWireInstall(bytes, nullptr)) {
        ForEachWireInstall(bytes, use);
    } else {
        proto_database::Database database;
        google::protobuf::TextFormat::Parser parser;
        SilentErrors errors;
        parser.RecordErrorsTo(&errors);
        parser.ParseFromString(bytes, &database);
        for (const proto_database::ProductInstall& install : database.productinstall())
            use(install);
    }
    if (folders.Dropped() != 0)
        m_reporter->SendFormat(Warning, "product.db names more than %zu folders, %zu skipped: %s",
                               System_Readers::k_mostInstallFolders, folders.Dropped(),
                               PrintableText(path).c_str());
    return true;
}

} // namespace Vellicor
