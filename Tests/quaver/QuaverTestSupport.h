// Helpers of the crash library's tests: workers that block at known places of exported functions,
// text collection through the line callback, and small procfs readers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Support/WaitFor.h"
#include "quaver/DebugHelp.h"

namespace QuaverTest {

// Appends every piece of text it receives to the std::string its context points to.
void CollectText(void* context, const char* text);

// Appends every call's text as one entry to the std::vector<std::string> its context points to.
void CollectCalls(void* context, const char* text);

// Waits until the condition holds; false when it still does not after ten seconds.
inline bool WaitUntil(const std::function<bool()>& condition)
{
    return TestSupport::WaitFor(condition, std::chrono::seconds(10), std::chrono::milliseconds(1));
}

// The scheduler state letter of a thread of this process ('R', 'S', ...); 0 when unknown.
char ThreadStateLetter(uint32_t thread);

std::string ReadLink(const char* path);
std::string RealPath(const char* path);

// The name of the function that holds the address, demangled ("" when none).
std::string SymbolName(uint64_t address);

// The frames' symbol names, innermost first.
std::vector<std::string> FrameNames(const quaver::dbghelp_stack_frame* frames, uint32_t count);

// Position of the first name equal to `name` at or after `from`; -1 when none.
int FindName(const std::vector<std::string>& names, const std::string& name, int from = 0);

// A thread that calls quaver_test_chain_a -> quaver_test_chain_b -> quaver_test_chain_c and
// blocks in a read of a pipe there (stage 1); told to move on, it returns and blocks again in
// quaver_test_other_place (stage 2); told once more, it ends.
class BlockedWorker
{
public:
    BlockedWorker();
    ~BlockedWorker();
    BlockedWorker(const BlockedWorker&) = delete;
    BlockedWorker& operator=(const BlockedWorker&) = delete;

    uint32_t Thread() const { return m_Thread.load(); }
    // Waits until the worker sleeps in the read of the given stage.
    bool WaitBlockedAt(int stage);
    void MoveOn();

    // Used by the worker's own functions.
    void Block(int stage);

private:
    static void* Run(void* self);

    pthread_t m_Handle;
    int m_Pipe[2];
    std::atomic<uint32_t> m_Thread{0};
    std::atomic<int> m_Stage{0};
};

} // namespace QuaverTest

extern "C" {
void quaver_test_chain_a(QuaverTest::BlockedWorker* worker);
void quaver_test_chain_b(QuaverTest::BlockedWorker* worker);
void quaver_test_chain_c(QuaverTest::BlockedWorker* worker);
void quaver_test_other_place(QuaverTest::BlockedWorker* worker);
}
