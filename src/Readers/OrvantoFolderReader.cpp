// The reader of every file below an "orvanto" folder, listed like a log.
#include "Readers/FileReaders.h"

namespace Vellicor {

FileReaderOrvantoFolder::FileReaderOrvantoFolder(MessageReporter& reporter, const char* label)
    : FileReaderBase(reporter, label, R"re(.*\/orvanto\/.*)re", 1)
{}

void FileReaderOrvantoFolder::ParseTimestamp(Kestrave::Time::Timestamp*, std::string*) {}

} // namespace Vellicor
