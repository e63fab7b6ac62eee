// The workers of the block checks: one set of threads shared by every transfer of the process,
// at most one per core, made as tasks come and kept for the life of the process.
//
// A task goes to an idle worker, or to a new one while fewer workers than the bound exist. When
// every worker is busy the task is refused at once, never queued: a task that was taken has a
// thread that runs it now, so whoever waits for it never waits for a task that has not started,
// and a refused caller does the work on its own thread.
#pragma once

#include <cstddef>

namespace Kestrave::Streaming::Transport {

using CheckTask = void (*)(void* parameter);

// Runs task(parameter) on a worker of the set; false when none is free and the set is full.
bool RunOnCheckWorker(CheckTask task, void* parameter);
// The most workers the set makes: the number of cores.
size_t CheckWorkerBound();

} // namespace Kestrave::Streaming::Transport
