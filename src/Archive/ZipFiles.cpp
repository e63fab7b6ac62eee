// The archive's files in order, one after another or deflated ahead on worker threads of a core
// thread pool. The workers take the next files in archive order, take each file's information
// from its job (read only where the job carries none), make the size estimate against the archive's
// size known at that moment (never more than the size it will have when the writer gets there, so a
// file found full ahead is full) and deflate the chosen range into memory. The writer takes the
// files in order, makes the estimate again against the archive's real size, deflates again on its
// own thread when the count differs, and stores the entry. Workers stay at most a few files ahead
// and hold at most k_deflateAheadBytes of file data, except for the file the writer waits for.
// A worker that lacks a resource (a file descriptor, memory) leaves its file to the writer and
// stops; when the writer lacks it too, the workers are stopped and the writer tries once more
// alone, so that what the workers held is free. Only then is the error the step's.
#include "ZipFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "Archive/ResourceError.h"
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
// A worker's stack: deflating needs little, and the default follows the process's stack limit
// (too much address space for many workers, too little under a small limit).
constexpr int32_t kWorkerStackBytes = 512 * 1024;
// What a slot holds when its preparation lacked a resource: the writer prepares it again.
constexpr int kPrepareAgain = -1;
// Descriptors the worker count leaves free for the rest of the process.
constexpr size_t kSpareDescriptors = 4;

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
    // made ahead), k_zipStored (the range was deflated, or could not be opened) or kPrepareAgain
    // (a resource was lacking, or the workers were stopped first).
    int prepared = k_zipStored;
    std::exception_ptr lacking; // with kPrepareAgain: what was lacking, when something was
    std::string name;           // the entry name as stored, before any ".part"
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
    // taken it yet, or when the worker's preparation lacked a resource. With `again` the slot is
    // prepared on this thread whatever it holds (the workers must be stopped).
    Slot& Wait(size_t index, bool again = false);
    // Releases the slot of the job the writer is done with.
    void Finish(size_t index);
    // The archive's committed size as the writer last read it: what workers estimate against.
    void SetCurrentSize(int64_t size) { m_current.store(size, std::memory_order_relaxed); }
    // The writer's own deflater, for ranges deflated again.
    RangeDeflater& OwnDeflater();
    // Stops the workers and joins them; nothing once stopped.
    void Stop();
    // Whether workers were started and not stopped yet.
    bool HasWorkers() const { return !m_threads.empty(); }

private:
    static uint32_t WorkerMain(void* self);
    void Work();
    // Prepares the taken slot, on a worker or (`writer`) on the writer's thread; called and
    // returning with the lock held. False when a resource was lacking (the slot then holds
    // kPrepareAgain).
    bool Prepare(size_t index, Slot& slot, RangeDeflater& deflater,
                 std::unique_lock<std::mutex>& lock, bool writer);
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
        if (!Kestrave::Thread::ThreadPoolRun(m_pool, WorkerMain, this, &thread, 0,
                                             kWorkerStackBytes))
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
    // A worker that cannot set up its compressor leaves the work to the others.
    std::unique_ptr<RangeDeflater> deflater;
    try {
        deflater = std::make_unique<RangeDeflater>();
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!deflater->Ready())
        return;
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
        // A worker that lacked a resource has left its file to the writer, and stops.
        if (!Prepare(index, slot, *deflater, lock, false))
            return;
    }
}

bool DeflateAhead::Prepare(size_t index, Slot& slot, RangeDeflater& deflater,
                           std::unique_lock<std::mutex>& lock, bool writer)
{
    // A taken slot belongs to this thread until it is marked done.
    lock.unlock();
    bool lacking = false;
    try {
        slot.job = m_jobAt(index);
        if (!MakeSafeEntryName(slot.job.entryName.c_str(), &slot.name))
            slot.prepared = k_zipBadArguments;
        else if (!ReadInfo(slot.job, &slot.info))
            slot.prepared = k_zipUnreadable;
        else
            slot.prepared = ZipArchive::ChooseCount(slot.info.size, m_limit, m_maxSize, m_ratio,
                                                    m_current.load(std::memory_order_relaxed),
                                                    slot.name.size(), &slot.count);
    } catch (const std::bad_alloc&) {
        slot.lacking = std::current_exception();
        lacking = true;
    }
    lock.lock();

    if (!lacking && slot.prepared == k_zipStored) {
        // The writer's own file never waits for the allowance, nor for a stop.
        ++m_allowanceWaits;
        m_workerWake.wait(lock, [&] {
            return m_stop.load() || index == m_frontier ||
                   m_reserved + slot.count <= k_deflateAheadBytes;
        });
        --m_allowanceWaits;
        if (writer || !m_stop.load()) {
            slot.reserved = slot.count;
            m_reserved += slot.reserved;
            lock.unlock();
            try {
                slot.opened =
                    deflater.Deflate(slot.job.path.c_str(), StartOffset(slot.info, slot.count),
                                     slot.count, &slot.data, writer ? nullptr : &m_stop);
            } catch (const ResourceError&) {
                slot.lacking = std::current_exception();
                lacking = true;
            } catch (const std::bad_alloc&) {
                slot.lacking = std::current_exception();
                lacking = true;
            }
            lock.lock();
            // What stays held until the writer is done is the deflated data.
            const int64_t kept = std::min(slot.reserved, static_cast<int64_t>(slot.data.length));
            m_reserved -= slot.reserved - kept;
            slot.reserved = kept;
            if (m_allowanceWaits != 0)
                m_workerWake.notify_all();
        }
        // A worker stopped before it deflated leaves nothing of use: the writer does it again.
        if (!writer && m_stop.load() && !lacking)
            slot.prepared = kPrepareAgain;
    }
    if (lacking) {
        slot.prepared = kPrepareAgain;
        m_reserved -= slot.reserved;
        slot.reserved = 0;
        slot.data = DeflatedData{};
    }
    slot.state = Slot::k_done;
    if (m_writerWaitsFor == index)
        m_writerWake.notify_one();
    return !lacking;
}

Slot& DeflateAhead::Wait(size_t index, bool again)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Slot& slot = SlotOf(index);
    if (index == m_next || again) {
        m_next = std::max(m_next, index + 1);
        m_reserved -= slot.reserved;
        slot = Slot{};
        slot.state = Slot::k_taken;
        Prepare(index, slot, OwnDeflater(), lock, true);
        return slot;
    }
    m_writerWaitsFor = index;
    m_writerWake.wait(lock, [&] { return slot.state == Slot::k_done; });
    m_writerWaitsFor = SIZE_MAX;
    // What a worker could not prepare, the writer prepares itself.
    if (slot.prepared == kPrepareAgain) {
        slot = Slot{};
        slot.state = Slot::k_taken;
        Prepare(index, slot, OwnDeflater(), lock, true);
    }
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
    // The writer's own preparation lacked a resource.
    if (slot.prepared == kPrepareAgain)
        std::rethrow_exception(slot.lacking);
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

// How many more descriptors the open-file limit lets the process open; SIZE_MAX without a limit.
size_t FreeDescriptors()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > SIZE_MAX)
        return SIZE_MAX;
    // The limit bounds the descriptors' numbers: those open at or above it take no room.
    size_t open = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        const int own = dirfd(folder);
        while (const dirent* entry = readdir(folder)) {
            char* end = nullptr;
            const unsigned long fd = std::strtoul(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && static_cast<int>(fd) != own &&
                fd < limit.rlim_cur)
                ++open;
        }
        closedir(folder);
    } else {
        for (rlim_t fd = 0; fd < limit.rlim_cur && fd < 65536; ++fd)
            if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
                ++open;
    }
    const size_t most = static_cast<size_t>(limit.rlim_cur);
    return most > open ? most - open : 0;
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
        Slot* prepared = nullptr;
        int result = k_zipStored;
        // What the writer lacks may be held by the workers: once they are stopped, the writer
        // tries again alone; a second failure is the step's.
        bool lacking = false;
        try {
            prepared = &ahead.Wait(i);
            result = StorePrepared(zip, ahead, limit, *prepared);
        } catch (const ResourceError&) {
            if (!ahead.HasWorkers())
                throw;
            lacking = true;
        } catch (const std::bad_alloc&) {
            if (!ahead.HasWorkers())
                throw;
            lacking = true;
        }
        if (lacking) {
            ahead.Stop();
            prepared = &ahead.Wait(i, true);
            result = StorePrepared(zip, ahead, limit, *prepared);
        }
        Slot& slot = *prepared;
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
    unsigned asked = static_cast<unsigned>(std::max(1, Kestrave::Hardware::GetProcessorCount()));
    if (const char* text = std::getenv("VELLICOR_ARCHIVE_WORKERS")) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value > 0)
            asked = static_cast<unsigned>(std::min<long>(value, kMostWorkers));
    }
    // Each worker holds one file open at a time, and so does the writer; a few descriptors are
    // left for the rest of the process.
    const size_t free = FreeDescriptors();
    const size_t room = free > kSpareDescriptors + 1 ? free - kSpareDescriptors - 1 : 0;
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(asked, room)));
}

} // namespace Vellicor
