// The validators of the files the transport reads, one record per URL for the run.
#include "Packages/Streaming/Transport/FileValidators.h"

#include <map>

#include "Kestrave/Lock.h"

namespace Kestrave::Streaming::Transport {
namespace {

struct Record
{
    bool strong; // an ETag (else a Last-Modified date)
    std::string value;
};

struct Records
{
    Kestrave::Lock::Mutex mutex;
    std::map<std::string, Record> byUrl;
};

Records& AllRecords()
{
    static Records* records = new Records(); // kept for the process
    return *records;
}

} // namespace

std::string CheckValidators(const Kestrave::URL::AnswerValidators& answer)
{
    if (answer.url.empty() || (answer.etag.empty() && answer.lastModified.empty()))
        return "";
    Records& records = AllRecords();
    Kestrave::Lock::AutoLock lock(records.mutex);
    auto found = records.byUrl.find(answer.url);
    if (found == records.byUrl.end()) {
        const bool strong = !answer.etag.empty();
        records.byUrl.emplace(answer.url,
                              Record{strong, strong ? answer.etag : answer.lastModified});
        return "";
    }
    const Record& record = found->second;
    const std::string& now = record.strong ? answer.etag : answer.lastModified;
    if (now.empty() || now == record.value)
        return "";
    return std::string("the file changed on the server since it was first read (") +
           (record.strong ? "ETag " : "Last-Modified ") + record.value + ", now " + now + ")";
}

} // namespace Kestrave::Streaming::Transport
