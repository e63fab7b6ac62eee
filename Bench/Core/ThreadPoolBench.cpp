// An empty task run on a pool worker and joined, against a new core thread and a std::thread
// made and joined for the same empty function.
#include <benchmark/benchmark.h>

#include <thread>

#include "System/Thread/ThreadPool.h"

namespace {

namespace Thread = Kestrave::Thread;

uint32_t EmptyTask(void*)
{
    return 0;
}

void BM_Pool_ThreadPoolRunJoin(benchmark::State& state)
{
    Thread::ThreadPool* pool = nullptr;
    Thread::ThreadPoolCreate(&pool, 1, 0, false, 0);
    for (auto _ : state) {
        Thread::ThreadRecord* task = nullptr;
        // The worker goes back on the idle list just after the join returns; until then a second
        // worker may be made, after which both are reused.
        if (!Thread::ThreadPoolRun(pool, &EmptyTask, nullptr, &task, 0, 0)) {
            state.SkipWithError("ThreadPoolRun failed");
            break;
        }
        Thread::Join(task);
        Thread::Release(task);
    }
    Thread::ThreadPoolDestroy(pool);
    delete pool;
}
BENCHMARK(BM_Pool_ThreadPoolRunJoin);

void BM_Pool_ThreadCreateJoin(benchmark::State& state)
{
    for (auto _ : state) {
        Thread::ThreadRecord* thread = nullptr;
        if (!Thread::Create(&EmptyTask, nullptr, &thread, nullptr, 0, 0)) {
            state.SkipWithError("Create failed");
            break;
        }
        Thread::Join(thread);
        Thread::Release(thread);
    }
}
BENCHMARK(BM_Pool_ThreadCreateJoin);

void BM_Pool_StdThreadJoin(benchmark::State& state)
{
    for (auto _ : state) {
        std::thread thread([] { benchmark::DoNotOptimize(EmptyTask(nullptr)); });
        thread.join();
    }
}
BENCHMARK(BM_Pool_StdThreadJoin);

} // namespace
