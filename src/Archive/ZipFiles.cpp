// The archive's files in order, one after another or deflated ahead on worker threads of a core
// thread pool. The workers take the next files in archive order, take each file's information
// from its job (read only where the job carries none), make the size estimate against the archive's
// size known at that moment (never more than the size it will have when the writer gets there, so a
// file found full ahead is full) and deflate the chosen range into memory. The writer takes the
// files in order, makes the estimate again against the archive's real size, deflates again on its
// own thread when the count differs, and stores the entry. Workers stay at most a few files ahead
// and hold at most k_deflateAheadBytes of file data, except for the file the writer waits for.
#include "ZipFiles.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "RawDeflate.h"
#include "System/File/File.h"
#include "System/Hardware/Hardware.h"
#include "System/Thread/Thread.h"
#include "System/Thread/ThreadPool.h"
#include "ZipArchive.h"

namespace Vellicor {
namespace {

// Files each worker may be ahead of the writer.
constexpr size_t kAheadPerWorker = 16;
// An idle worker is woken once this share of the slots is free to be taken: it then takes them
// one after another without sleeping, instead of one wake per entry the writer finishes.
constexpr size_t kWakeShare = 8;
// More workers than this are not made, whatever is asked.
constexpr unsigned kMostWorkers = 256;

// One file on its way to the writer.
struct Slot
{
    enum State
    {
        k_free,
        k_taken,
        k_done,
    };
    State state = k_free;
    ZipJob job; // made by the source when the slot is taken
    // What the preparation found: k_zipBadArguments, k_zipUnreadable, k_zipFull (by the estimate
    // made ahead) or k_zipStored (the range was deflated, or could not be opened).
    int prepared = k_zipStored;
    std::string name; // the entry name as stored, before any ".part"
    Kestrave::File::FileInfo info{};
    int64_t count = 0; // the count the range was deflated for
    bool opened = false;
    DeflatedData data;
    int64_t reserved = 0; // bytes counted against the workers' allowance
};

// The job's information, carried or read; false for a file that cannot be stored.
bool ReadInfo(const ZipJob& job, Kestrave::File::FileInfo* info)
{
    if (job.Known())
        *info = job.KnownInfo();
    else if (!Kestrave::File::GetPathInfo(job.path.c_str(), info))
        return false;
    return info->type == Kestrave::File::kTypeFile;
}

int64_t StartOffset(const Kestrave::File::FileInfo& info, int64_t count)
{
    return count != info.size ? info.size - count : 0;
}

class DeflateAhead
{
public:
    DeflateAhead(size_t count, const ZipJobSource& jobAt, int64_t limit, const ZipArchive& zip,
                 unsigned workers);
    ~DeflateAhead() { Stop(); }
    DeflateAhead(const DeflateAhead&) = delete;
    DeflateAhead& operator=(const DeflateAhead&) = delete;

    // The prepared slot of the writer's next job; prepared on this thread when no worker has
    // taken it yet.
    Slot& Wait(size_t index);
    // Releases the slot of the job the writer is done with.
    void Finish(size_t index);
    // The archive's committed size as the writer last read it: what workers estimate against.
    void SetCurrentSize(int64_t size) { m_current.store(size, std::memory_order_relaxed); }
    // The writer's own deflater, for ranges deflated again.
    RangeDeflater& OwnDeflater();
    // Stops the workers and joins them; nothing once stopped.
    void Stop();

private:
    static uint32_t WorkerMain(void* self);
    void Work();
    // Prepares the taken slot; called and returning with the lock held.
    void Prepare(size_t index, Slot& slot, RangeDeflater& deflater,
                 std::unique_lock<std::mutex>& lock);
    Slot& SlotOf(size_t index) { return m_slots[index % m_slots.size()]; }

    const size_t m_count;
    const ZipJobSource& m_jobAt;
    const int64_t m_limit;
    const int64_t m_maxSize;
    const double m_ratio;
    std::mutex m_mutex;
    // Workers wait here for a job or for room in the allowance; the writer for its slot.
    std::condition_variable m_workerWake;
    std::condition_variable m_writerWake;
    unsigned m_idleWorkers = 0;         // workers waiting for a job
    unsigned m_wakesOnTheWay = 0;       // idle workers woken that have not run yet
    unsigned m_allowanceWaits = 0;      // workers waiting for room in the allowance
    size_t m_writerWaitsFor = SIZE_MAX; // the job the writer sleeps for
    size_t m_next = 0;                  // the first job nobody has taken
    size_t m_frontier = 0;              // the job the writer is at
    int64_t m_reserved = 0;
    std::atomic<int64_t> m_current{0};
    std::atomic<bool> m_stop{false};
    std::vector<Slot> m_slots;
    Kestrave::Thread::ThreadPool* m_pool = nullptr;
    std::vector<Kestrave::Thread::ThreadRecord*> m_threads;
    std::unique_ptr<RangeDeflater> m_own;
};

DeflateAhead::DeflateAhead(size_t count, const ZipJobSource& jobAt, int64_t limit,
                           const ZipArchive& zip, unsigned workers)
    : m_count(count), m_jobAt(jobAt), m_limit(limit), m_maxSize(zip.MaxSize()),
      m_ratio(zip.Ratio()), m_current(zip.CommittedSize()),
      m_slots(std::max(1u, workers) * kAheadPerWorker)
{
    if (workers == 0 || !Kestrave::Thread::ThreadPoolCreate(
                            &m_pool, workers, static_cast<int32_t>(workers), false, 0))
        return;
    for (unsigned i = 0; i < workers; ++i) {
        Kestrave::Thread::ThreadRecord* thread = nullptr;
        // Fewer workers than asked still work; with none the writer prepares every file itself.
        if (!Kestrave::Thread::ThreadPoolRun(m_pool, WorkerMain, this, &thread, 0, 0))
            break;
        m_threads.push_back(thread);
    }
}

void DeflateAhead::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop.store(true);
    }
    m_workerWake.notify_all();
    for (Kestrave::Thread::ThreadRecord* thread : m_threads) {
        Kestrave::Thread::Join(thread);
        Kestrave::Thread::Release(thread);
    }
    m_threads.clear();
    if (m_pool != nullptr) {
        Kestrave::Thread::ThreadPoolDestroy(m_pool);
        delete m_pool;
        m_pool = nullptr;
    }
}

uint32_t DeflateAhead::WorkerMain(void* self)
{
    static_cast<DeflateAhead*>(self)->Work();
    return 0;
}

void DeflateAhead::Work()
{
    RangeDeflater deflater;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idleWorkers;
        while (!m_stop.load() && !(m_next < m_count && m_next < m_frontier + m_slots.size())) {
            m_workerWake.wait(lock);
            // Whatever woke this worker, its wake has arrived.
            if (m_wakesOnTheWay != 0)
                --m_wakesOnTheWay;
        }
        --m_idleWorkers;
        if (m_stop.load())
            return;
        const size_t index = m_next++;
        Slot& slot = SlotOf(index);
        slot.state = Slot::k_taken;
        Prepare(index, slot, deflater, lock);
    }
}

void DeflateAhead::Prepare(size_t index, Slot& slot, RangeDeflater& deflater,
                           std::unique_lock<std::mutex>& lock)
{
    // A taken slot belongs to this thread until it is marked done.
    lock.unlock();
    slot.job = m_jobAt(index);
    const ZipJob& job = slot.job;
    if (!MakeSafeEntryName(job.entryName.c_str(), &slot.name))
        slot.prepared = k_zipBadArguments;
    else if (!ReadInfo(job, &slot.info))
        slot.prepared = k_zipUnreadable;
    else
        slot.prepared = ZipArchive::ChooseCount(slot.info.size, m_limit, m_maxSize, m_ratio,
                                                m_current.load(std::memory_order_relaxed),
                                                slot.name.size(), &slot.count);
    lock.lock();

    if (slot.prepared == k_zipStored) {
        ++m_allowanceWaits;
        m_workerWake.wait(lock, [&] {
            return m_stop.load() || index == m_frontier ||
                   m_reserved + slot.count <= k_deflateAheadBytes;
        });
        --m_allowanceWaits;
        if (!m_stop.load()) {
            slot.reserved = slot.count;
            m_reserved += slot.reserved;
            lock.unlock();
            slot.opened = deflater.Deflate(job.path.c_str(), StartOffset(slot.info, slot.count),
                                           slot.count, &slot.data, &m_stop);
            lock.lock();
            // What stays held until the writer is done is the deflated data.
            const int64_t kept = std::min(slot.reserved, static_cast<int64_t>(slot.data.length));
            m_reserved -= slot.reserved - kept;
            slot.reserved = kept;
            if (m_allowanceWaits != 0)
                m_workerWake.notify_all();
        }
    }
    slot.state = Slot::k_done;
    if (m_writerWaitsFor == index)
        m_writerWake.notify_one();
}

Slot& DeflateAhead::Wait(size_t index)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Slot& slot = SlotOf(index);
    if (index == m_next) {
        ++m_next;
        slot.state = Slot::k_taken;
        Prepare(index, slot, OwnDeflater(), lock);
    }
    m_writerWaitsFor = index;
    m_writerWake.wait(lock, [&] { return slot.state == Slot::k_done; });
    m_writerWaitsFor = SIZE_MAX;
    return slot;
}

void DeflateAhead::Finish(size_t index)
{
    Slot done;
    bool wakeAll = false;
    bool wakeOne = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Slot& slot = SlotOf(index);
        m_reserved -= slot.reserved;
        std::swap(done, slot);
        m_frontier = index + 1;
        // Room in the allowance may concern any waiting worker; free jobs wake an idle worker
        // once there are a few of them, or once the last jobs are in reach.
        wakeAll = m_allowanceWaits != 0;
        const size_t reach = std::min(m_frontier + m_slots.size(), m_count);
        const size_t free = reach > m_next ? reach - m_next : 0;
        const size_t batch = std::max<size_t>(1, m_slots.size() / kWakeShare);
        // A worker woken before still counts as idle until it runs; it is not woken again.
        wakeOne =
            m_idleWorkers > m_wakesOnTheWay && (free >= batch || (free > 0 && reach == m_count));
        if (wakeOne)
            ++m_wakesOnTheWay;
    }
    if (wakeAll)
        m_workerWake.notify_all();
    else if (wakeOne)
        m_workerWake.notify_one();
    // The data and the job are freed here, outside the lock.
}

RangeDeflater& DeflateAhead::OwnDeflater()
{
    if (!m_own)
        m_own = std::make_unique<RangeDeflater>();
    return *m_own;
}

// The writer's part for one prepared file: the estimate against the archive's real size, a new
// deflate when the count differs from the one prepared, the halving while the deflated range does
// not fit (as ZipArchive::AddFile does it), and the entry.
int StorePrepared(ZipArchive& zip, DeflateAhead& ahead, int64_t limit, Slot& slot)
{
    const ZipJob& job = slot.job;
    if (slot.prepared != k_zipStored && slot.prepared != k_zipFull)
        return slot.prepared;
    const int64_t committed = zip.CommittedSize();
    ahead.SetCurrentSize(committed);
    int64_t count = 0;
    if (ZipArchive::ChooseCount(slot.info.size, limit, zip.MaxSize(), zip.Ratio(), committed,
                                slot.name.size(), &count) == k_zipFull)
        return k_zipFull;
    bool deflated = slot.prepared == k_zipStored && count == slot.count;
    for (;;) {
        if (!deflated) {
            slot.count = count;
            slot.opened = ahead.OwnDeflater().Deflate(
                job.path.c_str(), StartOffset(slot.info, count), count, &slot.data);
        }
        if (!slot.opened)
            return k_zipUnreadable;
        if (zip.Fits(count, slot.info.size, slot.name.size(), slot.data.length))
            break;
        if (count < ZipArchive::k_smallestCount)
            return k_zipFull;
        count /= 2;
        deflated = false;
    }
    return zip.AddDeflated(slot.name, slot.info, count, slot.data);
}

bool EndsTheStep(int result)
{
    return result == k_zipFull || result == k_zipWriteFailed;
}

} // namespace

Kestrave::File::FileInfo ZipJob::KnownInfo() const
{
    Kestrave::File::FileInfo info{};
    info.size = size;
    info.modificationTime = modificationTime;
    info.time = modificationTime;
    info.type = Kestrave::File::kTypeFile;
    info.regular = true;
    return info;
}

int AddFilesInOrder(ZipArchive& zip, const std::vector<ZipJob>& jobs, int64_t limit,
                    unsigned workers, const ZipProgress& progress)
{
    return AddFilesInOrder(
        zip, jobs.size(), [&jobs](size_t index) { return jobs[index]; }, limit, workers,
        [&progress](size_t index, int result, const ZipJob&) { progress(index, result); });
}

int AddFilesInOrder(ZipArchive& zip, size_t count, const ZipJobSource& jobAt, int64_t limit,
                    unsigned workers, const ZipJobProgress& progress)
{
    if (workers <= 1) {
        for (size_t i = 0; i < count; ++i) {
            const ZipJob job = jobAt(i);
            const Kestrave::File::FileInfo known = job.KnownInfo();
            const int result = zip.AddFile(job.path.c_str(), job.entryName.c_str(), limit,
                                           job.Known() ? &known : nullptr);
            progress(i, result, job);
            if (EndsTheStep(result))
                return result;
        }
        return k_zipStored;
    }

    DeflateAhead ahead(count, jobAt, limit, zip, std::min(workers, kMostWorkers));
    int outcome = k_zipStored;
    for (size_t i = 0; i < count && outcome == k_zipStored; ++i) {
        Slot& slot = ahead.Wait(i);
        const int result = StorePrepared(zip, ahead, limit, slot);
        // The slot is the writer's until Finish; the job goes on to the progress after it.
        const ZipJob job = std::move(slot.job);
        ahead.Finish(i);
        progress(i, result, job);
        if (EndsTheStep(result))
            outcome = result;
    }
    ahead.Stop();
    return outcome;
}

unsigned ArchiveWorkerCount()
{
    if (const char* text = std::getenv("VELLICOR_ARCHIVE_WORKERS")) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value > 0)
            return static_cast<unsigned>(std::min<long>(value, kMostWorkers));
    }
    return static_cast<unsigned>(std::max(1, Kestrave::Hardware::GetProcessorCount()));
}

} // namespace Vellicor
