// The block checks' workers: an idle stack of parked threads, each woken with its next task.
#include "Packages/Streaming/Transport/CheckWorkers.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Kestrave::Streaming::Transport {
namespace {

struct Worker
{
    std::mutex mutex;
    std::condition_variable wake;
    CheckTask task = nullptr; // set when the worker has work, cleared as it starts it
    void* parameter = nullptr;
};

// Never destroyed: the workers park on it until the process ends.
struct WorkerSet
{
    std::mutex mutex;
    std::vector<Worker*> idle; // the last one parked is handed out first: its cache is warm
    size_t made = 0;
};

WorkerSet& TheSet()
{
    static WorkerSet* set = new WorkerSet();
    return *set;
}

void* WorkerLoop(void* argument)
{
    auto* worker = static_cast<Worker*>(argument);
    WorkerSet& set = TheSet();
    for (;;) {
        CheckTask task;
        void* parameter;
        {
            std::unique_lock<std::mutex> lock(worker->mutex);
            worker->wake.wait(lock, [worker] { return worker->task != nullptr; });
            task = worker->task;
            parameter = worker->parameter;
            worker->task = nullptr;
        }
        task(parameter);
        std::lock_guard<std::mutex> lock(set.mutex);
        set.idle.push_back(worker);
    }
    return nullptr;
}

// A new worker that starts with the task; false when no thread could be made.
bool StartWorker(CheckTask task, void* parameter)
{
    auto* worker = new Worker();
    worker->task = task;
    worker->parameter = parameter;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, &WorkerLoop, worker) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        delete worker;
        return false;
    }
    pthread_setname_np(thread, "Streaming Check");
    return true;
}

} // namespace

size_t CheckWorkerBound()
{
    static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return cores;
}

bool RunOnCheckWorker(CheckTask task, void* parameter)
{
    WorkerSet& set = TheSet();
    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(set.mutex);
        if (!set.idle.empty()) {
            worker = set.idle.back();
            set.idle.pop_back();
        } else if (set.made < CheckWorkerBound()) {
            ++set.made;
        } else {
            return false;
        }
    }
    if (!worker) {
        if (StartWorker(task, parameter))
            return true;
        std::lock_guard<std::mutex> lock(set.mutex);
        --set.made;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->task = task;
        worker->parameter = parameter;
    }
    worker->wake.notify_one();
    return true;
}

} // namespace Kestrave::Streaming::Transport
