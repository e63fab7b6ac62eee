// Helper program of the start-up tests. It wraps the shutdown callback of every core module
// (found through Kestrave::Using::GetUse) with a recorder that writes "shutdown <name>" to
// standard output before calling the original, then does what its first argument asks and ends:
//   quiet        nothing: exits normally from main
//   busy         logs an entry, writes and closes a file, runs a pool task, uses the watchdog, the
//                housekeeper and a thread-local value, then exits normally
//   open-file    leaves a file open at exit (the file module's shutdown reports it)
//   thread-exit  a worker thread calls exit(3) while main waits for it
//   pool-exit    a task on the default pool calls exit(4) while main joins it
// Before that it writes "modules <n>" (the registered modules), "unknown <name>" for a module it
// does not know, and "main thread" when the start-up made the main thread the threading module's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "System/File/File.h"
#include "System/Log/Log.h"
#include "System/Thread/TLS.h"
#include "System/Thread/ThreadPool.h"
#include "System/Thread/Watchdog.h"
#include "System/Using/Using.h"

namespace {

using Kestrave::Using;

void WriteOut(const std::string& text)
{
    const char* data = text.data();
    size_t length = text.size();
    while (length > 0) {
        ssize_t n = write(1, data, length);
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

const char* const kModules[] = {
    "Kestrave::Memory",
    "Kestrave::Thread",
    "Kestrave::ThreadLocalStorage",
    "Kestrave::File",
    "Kestrave::Log",
    "Kestrave::Time",
    "Kestrave::Tesral",
    "Kestrave::Using::GlobalUse",
    "System_Tesral::IOStackManager",
};
constexpr int kModuleCount = sizeof(kModules) / sizeof(kModules[0]);

Using::ShutdownFunction s_Original[kModuleCount];

template <int N> void Recorder()
{
    WriteOut(std::string("shutdown ") + kModules[N] + "\n");
    s_Original[N]();
}

template <int... N> void WrapAll(std::integer_sequence<int, N...>)
{
    constexpr Using::ShutdownFunction recorders[] = {&Recorder<N>...};
    for (int i = 0; i < kModuleCount; ++i) {
        int16_t id;
        if (!Using::Find(kModules[i], &id))
            continue;
        Using::UseEntry* entry = Using::GetUse(kModules[i]);
        if (!entry || !entry->shutdown)
            continue;
        s_Original[i] = entry->shutdown;
        entry->shutdown = recorders[i];
    }
}

void ReportRegistry()
{
    uint32_t position = 0;
    int16_t id = 0;
    int count = 0;
    while (Using::NextUse(&position, &id))
        ++count;
    WriteOut("modules " + std::to_string(count) + "\n");
    int known = 0;
    for (const char* name : kModules)
        if (Using::Find(name, nullptr))
            ++known;
    if (known != count)
        WriteOut("unknown modules\n");
    if (Kestrave::Thread::IsMainThread() && Kestrave::Thread::GetCurrentThread())
        WriteOut("main thread\n");
}

uint32_t EmptyTask(void*)
{
    return 0;
}

Kestrave::Time::Timestamp Chore(void*)
{
    return 0;
}

Kestrave::Thread::TLSSlot s_Slot;

void* MakeValue(void*)
{
    return new int(7);
}

void DestroyValue(void* value)
{
    WriteOut("thread-local value destroyed\n");
    delete static_cast<int*>(value);
}

bool WriteFile(const char* path, Kestrave::File::StreamRecord** keep)
{
    using namespace Kestrave::File;
    StreamRecord* stream = nullptr;
    if (!Open(path, Perm::read | Perm::write | Mode::createAlways, &stream))
        return false;
    int32_t count = 5;
    Write(stream, "hello", &count);
    if (keep) {
        *keep = stream;
        return true;
    }
    return Close(stream);
}

void Busy()
{
    Kestrave::Log::Printf(0, "Logs/startup.log", "started\n");
    if (!WriteFile("busy.txt", nullptr))
        WriteOut("file failed\n");
    Kestrave::Thread::ThreadRecord* task = nullptr;
    if (Kestrave::Thread::ThreadPoolRun(nullptr, &EmptyTask, nullptr, &task, 0, 0)) {
        Kestrave::Thread::Join(task);
        Kestrave::Thread::Release(task);
    }
    Kestrave::Thread::AddHousekeeperTask(&Chore, nullptr);
    Kestrave::Thread::SetWatchdogTimeout(Kestrave::Thread::GetCurrentThread(),
                                         60ull * 1000000000ull);
    Kestrave::Thread::TLSGetOrCreate(&s_Slot, &MakeValue, nullptr, &DestroyValue);
    usleep(300000); // both services have made a pass
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "quiet";
    WrapAll(std::make_integer_sequence<int, kModuleCount>());
    ReportRegistry();
    if (mode == "busy") {
        Busy();
    } else if (mode == "open-file") {
        Kestrave::File::StreamRecord* stream = nullptr;
        if (!WriteFile("open.txt", &stream))
            WriteOut("file failed\n");
    } else if (mode == "thread-exit") {
        std::thread worker([] { exit(3); });
        worker.join();
    } else if (mode == "pool-exit") {
        Kestrave::Thread::ThreadRecord* task = nullptr;
        Kestrave::Thread::ThreadPoolRun(
            nullptr, [](void*) -> uint32_t { exit(4); }, nullptr, &task, 0, 0);
        Kestrave::Thread::Join(task);
    }
    return 0;
}
