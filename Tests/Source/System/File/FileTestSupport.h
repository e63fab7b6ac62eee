// Helpers of the file tests: files made and read with plain system
// calls (so that the file functions are checked against the system, not against themselves), the
// thread's last error and newest message, and a counting layer that records every request.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Support/TempFolder.h"
#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"
#include "System/File/File.h"

namespace FileTest {

inline void WriteFile(const std::string& path, const std::string& data)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

inline std::string ReadFile(const std::string& path)
{
    std::string data;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return data;
    char block[65536];
    ssize_t got;
    while ((got = ::read(fd, block, sizeof(block))) > 0)
        data.append(block, static_cast<size_t>(got));
    ::close(fd);
    return data;
}

inline bool PathExists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

inline int32_t LastError()
{
    return Kestrave::Debug::GetLastError();
}

inline int32_t LastErrno()
{
    return Kestrave::Debug::GetThreadErrorState()->lastErrno;
}

// Clears the thread's error record and stack.
inline void ClearErrors()
{
    Kestrave::Debug::ThreadErrorState* state = Kestrave::Debug::GetThreadErrorState();
    state->lastError = 0;
    state->lastErrno = 0;
    Kestrave::Debug::ErrorStackSetTop(nullptr);
}

// The newest message on the thread's error stack, "" when it is empty.
inline std::string TopMessage()
{
    Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
    return top ? top->text : "";
}

inline int32_t TopCategory()
{
    Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
    return top ? top->category : -1;
}

// A layer that counts every request by slot, remembers the counts asked of ReadAt and WriteAt,
// and passes everything down.
struct Counts
{
    std::atomic<int32_t> bySlot[Kestrave::File::kStackSlots];
    std::mutex mutex;
    std::vector<int32_t> readAtCounts;
    std::vector<int32_t> writeAtCounts;
    std::vector<int64_t> ops;

    void Clear()
    {
        for (auto& count : bySlot)
            count = 0;
        std::lock_guard<std::mutex> lock(mutex);
        readAtCounts.clear();
        writeAtCounts.clear();
        ops.clear();
    }
    int32_t Of(int64_t op) const { return bySlot[op / 8].load(); }
    int32_t Total() const
    {
        int32_t total = 0;
        for (const auto& count : bySlot)
            total += count.load();
        return total;
    }
};

inline Counts& CountsOf()
{
    static Counts counts;
    return counts;
}

inline bool CountingHandler(Kestrave::File::StackedFileRef* self,
                            Kestrave::File::StackRequest* request)
{
    Counts& counts = CountsOf();
    counts.bySlot[request->op / 8]++;
    {
        std::lock_guard<std::mutex> lock(counts.mutex);
        counts.ops.push_back(request->op);
        if (request->op == Kestrave::File::Op::ReadAt)
            counts.readAtCounts.push_back(request->count);
        if (request->op == Kestrave::File::Op::WriteAt)
            counts.writeAtCounts.push_back(request->count);
    }
    return Kestrave::File::StackCall(Kestrave::File::NextLayer(self), request);
}

inline const Kestrave::File::StackOps& CountingTable()
{
    static const Kestrave::File::StackOps table = [] {
        Kestrave::File::StackOps ops{};
        for (auto& handler : ops.handlers)
            handler = &CountingHandler;
        return ops;
    }();
    return table;
}

// Pushes the counting layer on the current stack for a scope.
class CountingLayer
{
public:
    CountingLayer()
    {
        // Make sure the real stack exists, so that the layer sits on POSIX over Default.
        Kestrave::File::GetFileType("/");
        Kestrave::File::PushFileLayer(&CountingTable());
        CountsOf().Clear();
    }
    ~CountingLayer() { Kestrave::File::PopFileLayer(&CountingTable()); }
    CountingLayer(const CountingLayer&) = delete;
    CountingLayer& operator=(const CountingLayer&) = delete;

    Counts& counts() { return CountsOf(); }
};

// Names handed to a listing callback, collected in a std::vector<std::string>.
struct Listing
{
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::vector<std::string> order; // "f:name" / "d:name" in callback order
    std::vector<std::string> directories;
    // By name: the record's own entry type, and the size GetEntryInfo gives during the callback
    // (-1 when it fails).
    std::map<std::string, Kestrave::File::EntryType> types;
    std::map<std::string, int64_t> sizes;
    int32_t stopAfter = -1;

    static bool Collect(Kestrave::File::DirEntry* entry)
    {
        Listing* listing = static_cast<Listing*>(entry->param);
        (entry->isDirectory ? listing->folders : listing->files).push_back(entry->name);
        listing->order.push_back(std::string(entry->isDirectory ? "d:" : "f:") + entry->name);
        listing->directories.push_back(entry->directory);
        listing->types[entry->name] = entry->type;
        Kestrave::File::FileInfo info{};
        listing->sizes[entry->name] = Kestrave::File::GetEntryInfo(entry, &info) ? info.size : -1;
        if (listing->stopAfter >= 0 &&
            static_cast<int32_t>(listing->order.size()) >= listing->stopAfter)
            return false;
        return true;
    }
    std::vector<std::string> SortedFiles() const
    {
        auto copy = files;
        std::sort(copy.begin(), copy.end());
        return copy;
    }
    std::vector<std::string> SortedFolders() const
    {
        auto copy = folders;
        std::sort(copy.begin(), copy.end());
        return copy;
    }
};

} // namespace FileTest
