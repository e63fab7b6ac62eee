// The range walkers over archive members and their two sources.
#include "Packages/Streaming/Archives/LocalityHelper.h"

#include <algorithm>
#include <limits>

#include "Packages/Streaming/Archives/ArchiveStreaming.h"
#include "Packages/Streaming/Streaming.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/Members/FileLookup.h"

namespace Kestrave::Streaming {
namespace {

// Bits 8 to 15 of the block flags: the member is not stored whole.
constexpr uint32_t kNotStoredWhole = 0x0000FF00;

// Works on copies and writes offset and length back only on success. A failed mapping therefore
// leaves the caller's range logical, which OnMapFailure needs when it hands the same range to a
// second helper.
bool MapSpan(const System_Tesral::StackedHandleRef* file, int64_t* offset, int64_t* length,
             bool streaming)
{
    int64_t at = *offset;
    // The span call takes a 32-bit length. Clamping turns a negative length into 0 and
    // 5,000,000,000 into 4,294,967,295, where a plain cast would wrap to 705,032,704.
    uint32_t amount =
        uint32_t(std::clamp<int64_t>(*length, 0, std::numeric_limits<uint32_t>::max()));
    if (!SFileGetPhysicalAddressSpan(file, &at, &amount, streaming ? 1 : 0))
        return false;
    *offset = at;
    *length = amount;
    return true;
}

// Completes the caller's callback once the sector table of a compressed member arrived: then the
// range itself is mapped and requested.
class MakeLogicalLocalCallback : public ForwardingCallback
{
public:
    MakeLogicalLocalCallback(std::unique_ptr<MakeLogicalLocalHelper> helper,
                             CompletionCallback* callback)
        : ForwardingCallback(callback), m_helper(std::move(helper))
    {}

    // Deletes itself at the end, so it must be created with new and no member may be touched after
    // that.
    void OnComplete() override
    {
        // If the table's requests failed, mapping is not tried again and the failure goes straight
        // to the caller's callback.
        Forward(m_success && m_helper->RunMapped());
        delete this;
    }

private:
    std::unique_ptr<MakeLogicalLocalHelper> m_helper;
};

} // namespace

// ---- Sources --------------------------------------------------------------------------------

LocalityHelper::PathSource::PathSource(HSArchive archive, const char* name)
    : m_name(name ? name : "")
{
    m_valid = name && LookupMember(archive, name, nullptr, 0, &m_record);
}

LocalityHelper::PathSource::~PathSource()
{
    if (m_file)
        SFileCloseFile(m_file);
}

bool LocalityHelper::PathSource::MapToPhysical(int64_t* offset, int64_t* length)
{
    // The member is opened at the first mapping and kept for later ones, so ranges that need no
    // mapping never open it.
    if (!m_file && SFileOpenFileEx(m_record.archive, m_name.c_str(), m_record.entry.md5, 0, &m_file,
                                   nullptr, -1) == 0) {
        // Null keeps the destructor from closing a handle that was never opened, and lets a later
        // call try again.
        m_file = nullptr;
        return false;
    }
    return MapSpan(m_file, offset, length, m_streaming);
}

LocalityHelper::HSFileSource::HSFileSource(HSFile file)
{
    System_Tesral::StackedHandle* handle = System_Tesral::HandleOfFile(file);
    if (!handle)
        return;
    m_file.Assign(handle);
    m_record.entry = handle->block;
    // A handle without an archive is a loose file: its record gets no archive data, and the
    // walkers reach it through GetFileStream instead.
    if (handle->archivePtr) {
        m_record.archive = handle->archivePtr->m_handle;
        FillStorage(handle->archivePtr, &m_record);
    }
    m_valid = true;
}

bool LocalityHelper::HSFileSource::MapToPhysical(int64_t* offset, int64_t* length)
{
    return MapSpan(&m_file, offset, length, m_streaming);
}

const char* LocalityHelper::HSFileSource::GetFileName() const
{
    const System_Tesral::StackedHandle* handle = m_file.Get();
    return handle && handle->name ? handle->name : "";
}

File::StreamRecord* LocalityHelper::HSFileSource::GetFileStream() const
{
    const System_Tesral::StackedHandle* handle = m_file.Get();
    return handle && !handle->archivePtr ? handle->stream : nullptr;
}

// ---- The walk -------------------------------------------------------------------------------

LocalityHelper::LocalityHelper(std::unique_ptr<Source> source, int64_t offset, int64_t length)
    : m_source(std::move(source)),
      m_entry(m_source ? m_source->GetBlockEntry() : System_SFile::BlockEntry{}), m_offset(offset),
      m_length(length)
{}

// Sorts the range into one of the steps. The order counts: a delta goes first whatever its range,
// and a whole member goes before the mapping because its stored block can be taken without the
// sector table. With size 1000, offset 900 and length 300 become length 100, while offset 1000 is
// past the end.
bool LocalityHelper::Run()
{
    if (m_entry.patch)
        return OnPatchedFile();
    if (m_offset == 0 && m_length == m_entry.size)
        return OnWholeFile();
    if (m_entry.flags & kNotStoredWhole) {
        // On success both fields change from logical to stored positions. When OnMapFailure
        // returns true the walk still goes on to OnRange, which must then cope with a range that
        // was not mapped.
        if (!m_source->MapToPhysical(&m_offset, &m_length) && !OnMapFailure())
            return false;
    } else if (m_offset >= m_entry.size) {
        return OnPastEnd();
    } else {
        // Relies on the test above: the offset is below the size here, so the remainder is at
        // least 1.
        m_length = std::min(m_length, m_entry.size - m_offset);
    }
    return OnRange();
}

bool IsLogicalLocalHelper::OnPatchedFile()
{
    QueryLock lock(m_source->GetArchive());
    return IsChainLocal(m_source->GetRecord(), m_source->GetFileName(), &lock) == 1;
}

bool IsLogicalLocalHelper::OnWholeFile()
{
    const TsrLocalityRecord& record = m_source->GetRecord();
    if (InArchive())
        return IsRangeLocal(record.stream, record.At(0), record.RawSize()) == 1;
    if (File::StreamRecord* own = m_source->GetFileStream())
        return IsRangeLocal(own, m_offset, m_length) == 1;
    return false;
}

bool IsLogicalLocalHelper::OnRange()
{
    if (!InArchive()) {
        File::StreamRecord* own = m_source ? m_source->GetFileStream() : nullptr;
        // Without a stream of its own there is nothing to wait for, so the range counts as
        // present.
        return !own || IsRangeLocal(own, m_offset, m_length) == 1;
    }
    const TsrLocalityRecord& record = m_source->GetRecord();
    const MemberSpans spans = SpansOf(record, m_offset, m_length);
    if (spans.md5Length > 0 && IsRangeLocal(record.stream, spans.md5Start, spans.md5Length) != 1)
        return false;
    return IsRangeLocal(record.stream, spans.dataStart, spans.dataLength) == 1;
}

GetIsLogicalLocalAmountHelper::GetIsLogicalLocalAmountHelper(std::unique_ptr<Source> source,
                                                             int64_t offset, int64_t length,
                                                             int64_t* present, int64_t* asked)
    : LocalityHelper(std::move(source), offset, length), m_present(present), m_asked(asked)
{}

// Adds to the accumulators without resetting them, so the caller sets them first and can sum
// several ranges. With 300 of 1000 bytes local it adds 300 and 1000; with a local amount of -1 it
// adds 1000 to both.
bool GetIsLogicalLocalAmountHelper::Count()
{
    int64_t local = -1;
    if (InArchive())
        local = GetLocalAmount(m_source->GetArchiveStream(), m_source->GetRecord().At(m_offset),
                               m_length);
    else if (File::StreamRecord* own = m_source ? m_source->GetFileStream() : nullptr)
        local = GetLocalAmount(own, m_offset, m_length);
    // A stream that is not streamed holds all of it.
    *m_present += local >= 0 ? local : m_length;
    *m_asked += m_length;
    return true;
}

MakeLogicalLocalHelper::MakeLogicalLocalHelper(std::unique_ptr<Source> source, int64_t offset,
                                               int64_t length, const RequestMode& mode)
    : LocalityHelper(std::move(source), offset, length), m_mode(mode)
{
    // A waiting request may fetch the sector table during the mapping, so an absent table must not
    // make it fail.
    if (m_mode.wait && m_source)
        m_source->SetStreaming(false);
}

bool MakeLogicalLocalHelper::Run()
{
    CompletionCallback* callback = m_mode.callback;
    // Held over the whole walk, so that requests finishing early cannot complete the callback
    // while later ones are still being issued, and a refusal can still be recorded before the
    // release.
    if (callback)
        callback->AddRef();
    const bool answer = LocalityHelper::Run();
    if (callback) {
        if (!answer)
            callback->m_success = false;
        callback->Release();
    }
    return answer;
}

bool MakeLogicalLocalHelper::RunMapped()
{
    // Skips the tests of Run, as the range is already known to need mapping. A second mapping
    // failure is final and does not fetch the table again.
    return m_source->MapToPhysical(&m_offset, &m_length) && OnRange();
}

bool MakeLogicalLocalHelper::OnPatchedFile()
{
    return MakeDeltaChainLocal(m_mode, m_source->GetRecord(), m_source->GetFileName());
}

bool MakeLogicalLocalHelper::OnWholeFile()
{
    // The request counts stored bytes: a member of size 1000 stored in 400 is asked for as 400
    // bytes from offset 0.
    m_length = m_entry.sizealloc;
    return OnRange();
}

bool MakeLogicalLocalHelper::OnPastEnd()
{
    m_mode.Succeed();
    return true;
}

bool MakeLogicalLocalHelper::OnMapFailure()
{
    // A waiting request has already tried with streaming off, and a sector size of 0 would divide
    // by zero below.
    if (m_mode.wait || !InArchive() || m_source->GetRecord().sectorSize == 0)
        return false;
    // The sector offset table of a compressed member is absent: it is fetched first (its MD5s
    // before it), and the range follows from the completion.
    const TsrLocalityRecord record = m_source->GetRecord();
    const int64_t sectors = m_entry.size / record.sectorSize;
    // For a size of 10000 and sectors of 4096 the division gives 2, and the length is 2 * 4 + 12 =
    // 20 bytes.
    const int64_t tableLength = sectors * 4 + 12;
    // Takes the chunk holding the table's last byte, plus one, at 16 bytes per MD5. A 20-byte
    // table with chunks of 8 gives 19 / 8 = 2, so 2 * 16 + 16 = 48 bytes for three chunks.
    const int64_t md5Length = record.chunk > 0 ? ((sectors * 4 + 11) / record.chunk) * 16 + 16 : 0;
    RequestMode follow = m_mode;
    follow.lock = nullptr;
    // Moving the source empties m_source, which is why the record was copied by value above.
    auto copy =
        std::make_unique<MakeLogicalLocalHelper>(std::move(m_source), m_offset, m_length, follow);
    auto* callback = new MakeLogicalLocalCallback(std::move(copy), m_mode.callback);
    // Keeps the callback alive between the two requests; after the matching release it may already
    // have deleted itself.
    callback->AddRef();
    bool accepted = md5Length == 0 || ReadAsync(record.stream, record.At(m_entry.sizealloc),
                                                md5Length, callback, nullptr);
    if (accepted)
        accepted = ReadAsync(record.stream, record.At(0), tableLength, callback, nullptr);
    else
        callback->m_success = false;
    callback->Release();
    // The answer is the requests'; the range itself is asked for by the completion.
    m_source.reset();
    return accepted;
}

bool MakeLogicalLocalHelper::OnRange()
{
    // Reached with no source after OnMapFailure has passed it to the completion; requesting here
    // would use the unmapped range.
    if (!m_source)
        return true;
    if (!InArchive()) {
        File::StreamRecord* own = m_source->GetFileStream();
        return !own || m_mode.Read(own, m_offset, m_length);
    }
    const TsrLocalityRecord& record = m_source->GetRecord();
    const MemberSpans spans = SpansOf(record, m_offset, m_length);
    // The MD5s are requested ahead of the data they cover, and a refusal leaves the data
    // unrequested.
    if (spans.md5Length > 0 && !m_mode.Read(record.stream, spans.md5Start, spans.md5Length))
        return false;
    return m_mode.Read(record.stream, spans.dataStart, spans.dataLength);
}

} // namespace Kestrave::Streaming
