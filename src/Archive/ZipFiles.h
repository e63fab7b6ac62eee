// Files added to the output archive in a fixed order, either one after another through
// ZipArchive::AddFile, or deflated ahead of the writer on a pool of worker threads. Both ways give
// the same archive byte for byte: every file's size estimate is still made in order, against the
// archive's size after every earlier entry, and a file deflated ahead for a count that the
// estimate then changes is deflated again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "System/File/FileTypes.h"
#include "System/Time/Time.h"

namespace Vellicor {

class ZipArchive;

// One file to store. With a size (0 or more) the file's size and modification time are the walk's
// and the file is not asked about again; with -1 its information is read when it is stored.
struct ZipJob
{
    std::string path;
    std::string entryName;
    int64_t size = -1;
    Kestrave::Time::Timestamp modificationTime = 0;

    bool Known() const { return size >= 0; }
    // The information the job carries, as a regular file's.
    Kestrave::File::FileInfo KnownInfo() const;
};

// Called in order for every job tried, with its ZipResult.
using ZipProgress = std::function<void(size_t index, int result)>;
// The job of an index, made when the file's turn comes near, so that only the jobs in flight hold
// their paths and names; called from several threads at once, it must only read what it shares.
using ZipJobSource = std::function<ZipJob(size_t index)>;
// As ZipProgress, with the job the source gave.
using ZipJobProgress = std::function<void(size_t index, int result, const ZipJob& job)>;

// Bytes of file data (counted before deflating) that workers may hold ahead of the writer: four
// entries of the largest size; the entry the writer waits for may always go on.
constexpr int64_t k_deflateAheadBytes = 20000000;

// Adds each job's file (at most `limit` bytes of it) as AddFile would, in order. With `workers`
// above 1 that many threads deflate ahead; with 1 or less AddFile itself is used. Stops after the
// first k_zipFull or k_zipWriteFailed and returns it; k_zipStored when every job was tried. The
// workers are stopped and joined before this returns, on every path. A file that cannot be read
// for want of a resource (ResourceError, std::bad_alloc) is tried again on the writer's thread
// alone; when that fails too, the error is thrown.
int AddFilesInOrder(ZipArchive& zip, const std::vector<ZipJob>& jobs, int64_t limit,
                    unsigned workers, const ZipProgress& progress);
// The same over `count` jobs that the source makes one at a time.
int AddFilesInOrder(ZipArchive& zip, size_t count, const ZipJobSource& jobAt, int64_t limit,
                    unsigned workers, const ZipJobProgress& progress);

// The number of workers for the archive step: VELLICOR_ARCHIVE_WORKERS when it holds a positive
// number, else one per logical processor; at most as many as the open-file limit leaves room
// for beside the writer and a few spare descriptors.
unsigned ArchiveWorkerCount();

} // namespace Vellicor
