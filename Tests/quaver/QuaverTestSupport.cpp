// Helpers of the crash library's tests.
#include "QuaverTestSupport.h"

#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

// Provides a worker thread that blocks at known places in exported functions, along with callbacks
// and readers that tests use to inspect it. The worker walks down a chain of calls, publishes its
// stage and sleeps in a pipe read, and each byte written to the pipe releases one such read.
// WaitBlockedAt combines the published stage with the state letter from procfs, so a stack is
// examined only once the thread is at rest.
#define QUAVER_TEST_EXPORT extern "C" __attribute__((noinline, visibility("default")))

QUAVER_TEST_EXPORT void quaver_test_chain_c(QuaverTest::BlockedWorker* worker)
{
    worker->Block(1);
    // Work left after the call keeps it from becoming a tail call, so this function's frame stays
    // on the stack while the worker is blocked.
    asm volatile("");
}

QUAVER_TEST_EXPORT void quaver_test_chain_b(QuaverTest::BlockedWorker* worker)
{
    quaver_test_chain_c(worker);
    asm volatile("");
}

QUAVER_TEST_EXPORT void quaver_test_chain_a(QuaverTest::BlockedWorker* worker)
{
    quaver_test_chain_b(worker);
    asm volatile("");
}

QUAVER_TEST_EXPORT void quaver_test_other_place(QuaverTest::BlockedWorker* worker)
{
    worker->Block(2);
    asm volatile("");
}

namespace QuaverTest {

void CollectText(void* context, const char* text)
{
    static_cast<std::string*>(context)->append(text);
}

void CollectCalls(void* context, const char* text)
{
    static_cast<std::vector<std::string>*>(context)->push_back(text);
}

char ThreadStateLetter(uint32_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the command name in parentheses, which may itself hold blanks.
    const size_t close = text.rfind(')');
    // In "12 (my prog) S 1" the letter stands two past the last ')'. A thread that has ended gives
    // empty text and so 0.
    if (close == std::string::npos || close + 2 >= text.size()) {
        return 0;
    }
    return text[close + 2];
}

std::string ReadLink(const char* path)
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink(path, buffer, sizeof(buffer) - 1);
    // readlink adds no terminator, so the string is built from the returned length.
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

std::string RealPath(const char* path)
{
    char buffer[PATH_MAX];
    return realpath(path, buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string SymbolName(uint64_t address)
{
    quaver::dbghelp_symbol symbol;
    quaver::dbghelp_get_symbol(address, &symbol);
    return symbol.name;
}

std::vector<std::string> FrameNames(const quaver::dbghelp_stack_frame* frames, uint32_t count)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        names.push_back(SymbolName(frames[i].pc));
    }
    return names;
}

int FindName(const std::vector<std::string>& names, const std::string& name, int from)
{
    for (int i = from; i < static_cast<int>(names.size()); ++i) {
        if (names[static_cast<size_t>(i)] == name) {
            return i;
        }
    }
    return -1;
}

BlockedWorker::BlockedWorker()
{
    if (pipe(m_Pipe) != 0) {
        // Reads and writes on -1 fail at once, so the worker runs through both stages without
        // blocking.
        m_Pipe[0] = m_Pipe[1] = -1;
    }
    pthread_create(&m_Handle, nullptr, Run, this);
    // Thread() is useful only after the worker has stored its id.
    WaitUntil([this] { return m_Thread.load() != 0; });
}

BlockedWorker::~BlockedWorker()
{
    // One byte for each stage lets the worker finish wherever it stands; bytes it does not need
    // stay unread.
    const char go[2] = {1, 1};
    if (write(m_Pipe[1], go, sizeof(go)) < 0) {
        perror("write");
    }
    // The worker reads from the pipe, so it must end before the pipe is closed.
    pthread_join(m_Handle, nullptr);
    close(m_Pipe[0]);
    close(m_Pipe[1]);
}

bool BlockedWorker::WaitBlockedAt(int stage)
{
    return WaitUntil([this, stage] {
        // The stage is stored just before the read, so it alone does not show that the thread
        // already sleeps.
        return m_Stage.load() == stage && ThreadStateLetter(m_Thread.load()) == 'S';
    });
}

void BlockedWorker::MoveOn()
{
    const char go = 1;
    if (write(m_Pipe[1], &go, 1) < 0) {
        perror("write");
    }
}

void BlockedWorker::Block(int stage)
{
    m_Stage.store(stage);
    char byte = 0;
    // A signal may interrupt the read; trying again keeps the worker in its stage until a byte
    // arrives.
    while (read(m_Pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

void* BlockedWorker::Run(void* raw)
{
    auto* self = static_cast<BlockedWorker*>(raw);
    // The kernel's thread id is needed here, as procfs lists threads by it and not by pthread_t.
    self->m_Thread.store(static_cast<uint32_t>(syscall(SYS_gettid)));
    quaver_test_chain_a(self);
    quaver_test_other_place(self);
    self->m_Stage.store(3);
    return nullptr;
}

} // namespace QuaverTest
