// The transfers of the transport: the scheme table, local files and HTTP pieces with retries.
//
// A try that may succeed when made again (no connection, a time-out, a server error, an answer
// cut short, a damaged block) is retried after a pause that doubles from try to try up to a cap,
// so that the tries of a piece span a server's restart of a few seconds, and all the pauses of a
// piece together stay within the HTTP time-out. An answer that shows by itself that asking again
// cannot help (a status such as 404 or 416, a range the server ignored, a size the headers show
// wrong, a body in another coding, a file changed since it was first read) ends the tries on that
// server at once: the next server of the list is tried, if one is left, else the transfer fails.
#include "Packages/Streaming/Transport/Transport.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <strings.h>

#include <cstring>
#include <vector>

#include "Packages/Streaming/Transport/BlockChecks.h"
#include "Packages/Streaming/Transport/FileValidators.h"
#include "Packages/Streaming/Transport/RunningTransfers.h"
#include "Packages/Streaming/Transport/TransportPieces.h"
#include "Packages/Streaming/Transport/TransportSettings.h"
#include "Packages/URL/HttpClient.h"
#include "Packages/URL/ResultCodes.h"
#include "System/Debug/Assert.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"
#include "System/Log/Log.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Kestrave::Streaming::Transport {
namespace {

constexpr int32_t k_StreamingLogClass = 5;
constexpr uint32_t k_ServerListTimeoutMs = 1000;
// The pause after the first failed try, and the most one pause lasts.
constexpr int32_t k_FirstPauseMs = 50;
constexpr int32_t k_MaxPauseMs = 1000;

std::atomic<bool> s_TransfersDisabled{false};

// The download string of this thread, reused by each of its transfers.
std::string& ThreadDownloadString()
{
    thread_local std::string text;
    return text;
}

// Why the last try of a piece failed.
enum class Reason
{
    none,
    notMade,
    wrongLength,
    wrongRange,
    result,
    digest,
    permanent, // the answer shows that asking again cannot help
};

const char* ReasonText(Reason reason, int32_t result)
{
    switch (reason) {
    case Reason::notMade:
        return "DownloadURL failed with no error";
    case Reason::wrongLength:
        return "Downloaded smaller than expected";
    case Reason::wrongRange:
        return "wrong range";
    case Reason::result:
        if (result == Kestrave::URL::RESULT_TIMED_OUT)
            return "DownloadURL failed - Timed out";
        if (result == Kestrave::URL::RESULT_NOT_FOUND)
            return "DownloadURL failed - File not found";
        return "DownloadURL failed";
    case Reason::digest:
        return "MD5 check failed";
    case Reason::permanent:
        return "DownloadURL failed";
    case Reason::none:
        break;
    }
    return "Unknown error";
}

void ReportFailure(const std::string& text, const TransferItem& item, int32_t result,
                   int32_t status)
{
    Kestrave::Log::Printf(k_StreamingLogClass, "Logs/Streaming.log",
                          "    ERROR: %d (%d) - %s - %s\n", result, status, text.c_str(),
                          item.uncPath.c_str());
    char entry[2400];
    Kestrave::String::Format(entry, "%s - %s (%d)", text.c_str(), item.uncPath.c_str(), status);
    Kestrave::Debug::PushError(result, entry, k_TransportCategory);
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// Whether a partial answer holds exactly the stored bytes the piece asked for: its
// "Content-Range" names the piece's first and last byte, and the piece's size where the server
// gives one. A 206 without a readable "Content-Range" does not say which bytes it holds.
bool IsPieceRange(const Kestrave::URL::ContentRange& range, const PieceRequest& piece)
{
    return range.first == piece.m_First && range.last == piece.m_Last &&
           (range.total < 0 || piece.m_Total < 0 || range.total == piece.m_Total);
}

// Whether an answer holds the stored bytes the piece asked for, as far as its status and
// "Content-Range" tell: a server that ignores Range answers from byte 0 with 200, and a partial
// answer must name exactly the piece's bytes.
bool AnswerIsPiece(const Kestrave::URL::HttpCallback& callback, const PieceRequest& piece)
{
    const int32_t status = callback.m_HttpStatus;
    if (status == 206)
        return IsPieceRange(callback.m_ContentRange, piece);
    return !(piece.m_First > 0 && status / 100 == 2);
}

std::string Bytes(int64_t first, int64_t last, int64_t total)
{
    char text[96];
    snprintf(text, sizeof text, "bytes %lld-%lld/", static_cast<long long>(first),
             static_cast<long long>(last));
    return text + (total >= 0 ? std::to_string(total) : std::string("*"));
}

// Why the answer's head shows that it is not the piece's bytes, "" when it does not: a range
// the server ignored, other bytes than those asked for, a file shorter than the range or of
// another size than the piece's, or a file changed since it was first read.
std::string HeadFault(const Kestrave::URL::HttpCallback& callback, const PieceRequest& piece)
{
    const int32_t status = callback.m_HttpStatus;
    const int64_t expected = piece.m_Last - piece.m_First + 1;
    if (status == 206 && !IsPieceRange(callback.m_ContentRange, piece)) {
        const Kestrave::URL::ContentRange& range = callback.m_ContentRange;
        if (range.first < 0)
            return "wrong range: the answer names no single range (" +
                   Bytes(piece.m_First, piece.m_Last, piece.m_Total) + " asked for)";
        return "wrong range: the server sent " + Bytes(range.first, range.last, range.total) +
               ", " + Bytes(piece.m_First, piece.m_Last, piece.m_Total) + " asked for";
    }
    if (status / 100 == 2 && status != 206 && piece.m_First > 0)
        return "the server ignored the range (" + std::to_string(status) + ")";
    // A whole body is the whole file: its length is the file's size, which a range's total is
    // held to as well.
    if (status / 100 == 2 && status != 206 && callback.m_ContentLength >= 0 &&
        (callback.m_ContentLength < expected ||
         (piece.m_Total >= 0 && callback.m_ContentLength != piece.m_Total)))
        return "the server holds " + std::to_string(callback.m_ContentLength) + " bytes, " +
               Bytes(piece.m_First, piece.m_Last, piece.m_Total) + " asked for";
    return CheckValidators(callback.m_Validators);
}

// Why a failed request shows by itself that asking the server again cannot help, "" when it
// does not: a status of the client's side (other than a time-out or too many requests), an
// answer the client refused for its coding, or a failure that is no lost connection (such as a
// certificate refused).
std::string PermanentFault(const Kestrave::URL::HttpCallback& callback, const PieceRequest& piece)
{
    const int32_t status = callback.m_HttpStatus;
    const int32_t result = callback.m_Result;
    const std::string why = callback.m_FailureText;
    if (status == 416) {
        const int64_t total = callback.m_ContentRange.total;
        return "the server answered 416: " + Bytes(piece.m_First, piece.m_Last, piece.m_Total) +
               " asked for" +
               (total >= 0 ? ", the file holds " + std::to_string(total) + " bytes" : "");
    }
    if (status >= 400 && status <= 499 && status != 408 && status != 429)
        return "the server answered " + std::to_string(status) + " for " +
               Bytes(piece.m_First, piece.m_Last, piece.m_Total);
    if (status / 100 == 2 && result == Kestrave::URL::RESULT_FAILURE)
        return why;
    if (status == 0 && result == Kestrave::URL::RESULT_FAILURE && !why.empty())
        return why;
    return "";
}

// The stored blocks it receives are handed to the checks as they arrive (m_Checks, while set;
// m_Callback is the request that fills the buffer, m_Piece the piece it asks for).
class TransportBuffer : public Kestrave::URL::IDownloadBuffer
{
public:
    explicit TransportBuffer(std::string* text) : m_Text(text) {}
    uint64_t GetSize() override { return m_Text->size(); }
    void Reserve(uint64_t size) override
    {
        Grow(size);
        m_Text->reserve(size);
    }
    bool Append(const void* data, int32_t length) override
    {
        // The head is judged before the first byte is kept: an answer that is not the piece is
        // refused at once instead of read to its end.
        if (!m_HeadJudged) {
            m_HeadJudged = true;
            if (m_Piece)
                m_HeadFault = HeadFault(*m_Callback, *m_Piece);
        }
        if (!m_HeadFault.empty())
            return false;
        Grow(m_Text->size() + static_cast<size_t>(length));
        m_Text->append(static_cast<const char*>(data), static_cast<size_t>(length));
        Settings().m_BytesReceived += static_cast<uint32_t>(length);
        if (m_Checks)
            m_Checks->Received(m_Text->size(), AnswerIsPiece(*m_Callback, *m_Piece));
        return true;
    }
    void Finish() override {}
    void Clear() override
    {
        m_Text->clear();
        m_HeadJudged = false;
        m_HeadFault.clear();
    }

    // Why the head of the try's answer was refused, "" while it was not.
    std::string m_HeadFault;
    bool m_HeadJudged = false;
    BlockChecks* m_Checks = nullptr;
    const Kestrave::URL::HttpCallback* m_Callback = nullptr;
    const PieceRequest* m_Piece = nullptr;

private:
    // The checks read the string in place: they end before it moves.
    void Grow(uint64_t size)
    {
        if (m_Checks && size > m_Text->capacity())
            m_Checks->Halt();
    }

    std::string* m_Text;
};

// Judges one try of a piece: Reason::none when its answer is the piece's stored bytes and, for a
// stored form with digests, all `matched` of its blocks matched; else why the try failed.
// Why, in words, goes to detail for a permanent reason or a failed request.
Reason JudgeTry(const TransferItem& item, const PieceRequest& piece, bool made,
                const Kestrave::URL::HttpCallback& callback, const TransportBuffer& buffer,
                const std::string& text, const BlockChecks& checks, size_t matched,
                std::string& detail)
{
    const int32_t result = callback.m_Result;
    detail.clear();
    if (!made)
        return Reason::notMade;
    if (!buffer.m_HeadFault.empty()) {
        detail = buffer.m_HeadFault;
        return Reason::permanent;
    }
    if (result != Kestrave::URL::RESULT_SUCCESS && result != Kestrave::URL::RESULT_STOPPED) {
        detail = PermanentFault(callback, piece);
        if (!detail.empty())
            return Reason::permanent;
        detail = callback.m_FailureText;
        return Reason::result;
    }
    // An answer without a body is judged by its head here.
    detail = HeadFault(callback, piece);
    if (!detail.empty())
        return Reason::permanent;
    const size_t expected = static_cast<size_t>(piece.m_Last - piece.m_First + 1);
    // What is left of a wrong answer: a server that ignores Range answers from byte 0 with 200.
    if (text.size() != expected || !AnswerIsPiece(callback, piece))
        return Reason::wrongLength;
    // The blocks before one that differs have reached the caller all the same.
    if (item.m_Transport && matched != checks.Blocks())
        return Reason::digest;
    return Reason::none;
}

// Whether the list holds a server that this thread's fetch of the piece has not tried yet.
bool ServersLeft(Kestrave::URL::ServerList* list, const std::string& name)
{
    if (!list || Kestrave::URL::IsHttpUrl(name.c_str()))
        return false;
    size_t servers;
    {
        Kestrave::Lock::AutoLock lock(list->m_Mutex);
        servers = list->m_Entries.size();
    }
    return list->m_TriedServers.size() < servers;
}

// Sleeps for the milliseconds in short steps, ending early once transfers are disabled.
void Pause(int32_t milliseconds)
{
    for (int32_t slept = 0; slept < milliseconds && !s_TransfersDisabled; slept += 10)
        usleep(static_cast<useconds_t>(std::min(10, milliseconds - slept)) * 1000);
}

} // namespace

bool TransfersDisabled()
{
    return s_TransfersDisabled;
}

void SetTransfersDisabled(bool disabled)
{
    s_TransfersDisabled = disabled;
}

bool DispatchByScheme(const TransferItem& item, void* destination, int64_t fileSize, int64_t offset,
                      int32_t count)
{
    KESTRAVE_ASSERT(item.uncPath.c_str() != NULL);
    Settings();
    if (TransfersDisabled())
        return false;
    if (StartsWith(item.uncPath, "file://"))
        return CopyFromFile(item, destination, fileSize, offset, count);
    if (Kestrave::URL::IsHttpUrl(item.uncPath.c_str()))
        return DownloadHttp(item, destination, fileSize, offset, count);
    const size_t colon = item.uncPath.find(':');
    const std::string scheme =
        colon == std::string::npos ? std::string() : item.uncPath.substr(0, colon);
    char text[1400];
    Kestrave::String::Format(text, "the transport reads no \"%s\" locations - %s",
                             scheme.empty() ? "(no scheme)" : scheme.c_str(), item.uncPath.c_str());
    Kestrave::Debug::PushError(Kestrave::URL::RESULT_FAILURE, text, k_TransportCategory);
    return false;
}

bool CopyFromFile(const TransferItem& item, void* destination, int64_t, int64_t offset,
                  int32_t count)
{
    Kestrave::File::StreamRecord* stream = nullptr;
    if (!Kestrave::File::Open(item.uncPath.c_str() + strlen("file://"),
                              Kestrave::File::Perm::read | Kestrave::File::Share::read |
                                  Kestrave::File::Mode::openExisting,
                              &stream))
        return false;
    int32_t read = count;
    bool ok = Kestrave::File::ReadAt(stream, destination, offset, &read, 0);
    Kestrave::File::Close(stream);
    return ok && read == count;
}

bool DownloadHttp(const TransferItem& item, void* destination, int64_t fileSize, int64_t offset,
                  int32_t count)
{
    TransportSettings& settings = Settings();
    std::string& text = ThreadDownloadString();
    auto buffer = std::make_shared<TransportBuffer>(&text);
    std::shared_ptr<Kestrave::URL::HttpCallback> callback =
        Kestrave::URL::Get(buffer, static_cast<uint32_t>(settings.m_HttpTimeout));

    // The servers tried are the calling thread's own; they are forgotten when the fetch ends, so
    // the list keeps no set for a thread that fetches no more.
    struct ForgetTried
    {
        Kestrave::URL::ServerList* list;
        ~ForgetTried()
        {
            if (list)
                list->m_TriedServers.clear();
        }
    } forgetTried{item.m_ServerList};
    // A piece's digests are checked beside its transfer; the buffer forgets the checks with the
    // transfer, whoever still holds it.
    BlockChecks checks;
    struct ForgetChecks
    {
        TransportBuffer* buffer;
        ~ForgetChecks() { buffer->m_Checks = nullptr; }
    } forgetChecks{buffer.get()};
    if (item.m_Transport)
        buffer->m_Checks = &checks;
    buffer->m_Callback = callback.get();

    std::vector<PieceRequest> pieces;
    int32_t skip = 0;
    bool planned = PlanPieces(item.m_Transport, item.m_Path, fileSize, offset, count, pieces, skip);
    const Kestrave::Time::Timestamp start = Kestrave::Time::Now();
    int64_t copied = 0;
    Reason reason = Reason::none;
    std::string detail;     // of the last try
    bool headFault = false; // the last try's answer was refused for its head
    bool lastGood = false;
    bool anyTry = false;
    int32_t lastResult = 0; // of the last try: the callback is reset before the next
    int32_t lastStatus = 0;
    // A shutdown stops the request while it runs (see RunningTransfers.h).
    RunningTransfer running(callback.get());
    for (size_t index = 0; planned && index < pieces.size(); ++index) {
        const PieceRequest& piece = pieces[index];
        callback->Reset();
        callback->m_Range = {piece.m_First, piece.m_Last};
        if (!settings.m_CookieName.empty() && !settings.m_CookieValue.empty())
            callback->m_Cookie = {settings.m_CookieName.c_str(), settings.m_CookieValue.c_str()};
        if (item.m_ServerList)
            item.m_ServerList->m_TriedServers.clear();
        lastGood = false;
        buffer->m_Piece = &piece;
        const size_t expected = static_cast<size_t>(piece.m_Last - piece.m_First + 1);
        int32_t pauseMs = k_FirstPauseMs;
        int32_t pausesLeftMs = std::max(settings.m_HttpTimeout, 0);
        for (int32_t attempt = 0; attempt < item.m_MaxRetry; ++attempt) {
            // After the reset above or below: a stop that the reset cleared has set the flag.
            if (TransfersDisabled()) {
                reason = Reason::result;
                lastResult = Kestrave::URL::RESULT_STOPPED;
                break;
            }
            anyTry = true;
            callback->m_HttpStatus = 0;
            const size_t from = index == 0 ? static_cast<size_t>(skip) : 0;
            const size_t n = static_cast<size_t>(std::min<int64_t>(count - copied, piece.m_Count));
            char* to = static_cast<char*>(destination) + copied;
            if (item.m_Transport) {
                text.reserve(expected);
                checks.Begin(text.data(), expected, item.m_Transport->m_Md5Size, to, from, n);
            }
            bool made =
                settings.m_DownloadHook
                    ? settings.m_DownloadHook(piece.m_Name.c_str(), item.m_ServerList, callback) !=
                          0
                    : Kestrave::URL::DownloadFromServerList(item.m_ServerList, piece.m_Name.c_str(),
                                                            callback, k_ServerListTimeoutMs);
            // A blocking request that ran and failed (a 404 of an absolute URL, say) answers
            // false: it was made all the same, and its result says why it failed.
            made = made || callback->m_Done;
            const size_t matched = item.m_Transport ? checks.End(text.data(), text.size(),
                                                                 AnswerIsPiece(*callback, piece))
                                                    : 0;
            lastResult = callback->m_Result;
            lastStatus = callback->m_HttpStatus;
            reason = JudgeTry(item, piece, made, *callback, *buffer, text, checks, matched, detail);
            // An answer whose head was refused: the transport refused it, whatever ended it.
            headFault =
                !buffer->m_HeadFault.empty() ||
                (reason == Reason::permanent && (lastResult == Kestrave::URL::RESULT_SUCCESS ||
                                                 lastResult == Kestrave::URL::RESULT_STOPPED));
            if (headFault)
                lastResult = Kestrave::URL::RESULT_REFUSED;
            if (reason == Reason::none) {
                if (!item.m_Transport)
                    memcpy(to, text.data() + from, n);
                copied += static_cast<int64_t>(n);
                lastGood = true;
                break;
            }
            callback->Reset();
            if (reason == Reason::permanent) {
                // Another server of the list may hold the file as it should be.
                if (!ServersLeft(item.m_ServerList, piece.m_Name))
                    break;
                continue;
            }
            if ((reason == Reason::notMade || reason == Reason::result) &&
                attempt + 1 < item.m_MaxRetry) {
                const int32_t pause = std::min(pauseMs, pausesLeftMs);
                Pause(pause);
                pausesLeftMs -= pause;
                pauseMs = std::min(pauseMs * 2, k_MaxPauseMs);
            }
        }
        // A piece that failed every try fails the transfer: the caller keeps none of its bytes,
        // so the later pieces are not fetched.
        if (!lastGood)
            break;
    }
    const Kestrave::Time::Timestamp elapsed = Kestrave::Time::Now() - start;
    if (copied > 0 && elapsed > 0)
        RecordThroughput(static_cast<int32_t>(copied * 1000000000LL / elapsed));
    if (planned && !pieces.empty() && lastGood && copied == count)
        return true;
    std::string failure;
    if (!planned || pieces.empty() || !anyTry)
        failure = "Unknown error";
    else if (lastGood)
        failure = "Copied smaller than expected";
    else if (headFault)
        failure = detail;
    else if (reason == Reason::permanent)
        failure = std::string(ReasonText(Reason::result, lastResult)) + " - " + detail;
    else if (!detail.empty())
        failure = std::string(ReasonText(reason, lastResult)) + ": " + detail;
    else
        failure = ReasonText(reason, lastResult);
    ReportFailure(failure, item, lastResult, lastStatus);
    return false;
}

} // namespace Kestrave::Streaming::Transport
