// The catch-all reader at the end of the reader list: logs, configuration files, databases,
// manifests and info files that no reader before it claimed.
#include "Readers/FileReaders.h"

namespace Vellicor {

FileReaderLogFile::FileReaderLogFile(MessageReporter& reporter, const char* label)
    : FileReaderBase(
          reporter, label,
          R"re((.*M3Debug.txt)|(.*log.txt)|(.*\.db)|(.*config.*)|(.*\.log$)|(.*[\\\/]Logs[\\\/].*)|(.*config\.rvc.*)|(.*runonce\.rvc.*)|(.*shardlist\.rvc.*)|(.*shardlist\.dtf.*)|(.*\.mfil.*)|(.*\.info.*))re",
          1)
{}

void FileReaderLogFile::ParseTimestamp(Kestrave::Time::Timestamp*, std::string*) {}

} // namespace Vellicor
