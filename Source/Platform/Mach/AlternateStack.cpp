// Alternate signal stacks: a thread whose stack is used up can still run the fault handler.
//
// The stack is an anonymous mapping with a guard page below it; a thread-local key gives it back
// when its thread ends. A thread that already has an alternate stack (the address sanitizer makes
// one for every thread) keeps it.
//
// Threads the program starts outside the core (std::thread, a library's own threads) get theirs
// from the process's thread creation: this file defines pthread_create, which the executable's
// definition makes the one every caller reaches, and hands the call on to the next definition
// (the C library's, or a sanitizer's in front of it) with a start routine that first gives the new
// thread its stack.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "Platform/Mach/ExceptionPorts.h"

namespace Platform::Mach {

namespace {

constexpr size_t k_StackBytes = 256 * 1024;

pthread_key_t s_StackKey;
pthread_once_t s_KeyOnce = PTHREAD_ONCE_INIT;
bool s_KeyMade = false;

size_t PageSize()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

void ReleaseStack(void* mapping)
{
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        static_cast<char*>(current.ss_sp) == static_cast<char*>(mapping) + PageSize()) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) != 0) {
            return; // still in use: better kept than unmapped under a handler
        }
    }
    munmap(mapping, k_StackBytes + PageSize());
}

void MakeKey()
{
    s_KeyMade = pthread_key_create(&s_StackKey, ReleaseStack) == 0;
}

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> s_StacksForNewThreads{false};
std::atomic<CreateFunction> s_NextCreate{nullptr};

CreateFunction NextCreate()
{
    CreateFunction next = s_NextCreate.load(std::memory_order_acquire);
    if (next == nullptr) {
        next = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
        s_NextCreate.store(next, std::memory_order_release);
    }
    return next;
}

// What a new thread runs, handed to its start routine.
struct StartRecord
{
    void* (*routine)(void*);
    void* argument;
};

void* StartWithAlternateStack(void* raw)
{
    const StartRecord record = *static_cast<StartRecord*>(raw);
    free(raw);
    EnsureAlternateStack();
    return record.routine(record.argument);
}

} // namespace

void GiveNewThreadsAlternateStacks()
{
    NextCreate();
    s_StacksForNewThreads.store(true, std::memory_order_release);
}

bool EnsureAlternateStack()
{
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0) {
        return false;
    }
    if ((current.ss_flags & SS_DISABLE) == 0) {
        return true;
    }
    const size_t guard = PageSize();
    void* mapping = mmap(nullptr, k_StackBytes + guard, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    mprotect(mapping, guard, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + guard;
    stack.ss_size = k_StackBytes;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, k_StackBytes + guard);
        return false;
    }
    pthread_once(&s_KeyOnce, MakeKey);
    if (s_KeyMade) {
        pthread_setspecific(s_StackKey, mapping);
    }
    return true;
}

} // namespace Platform::Mach

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument)
{
    using namespace Platform::Mach;
    const CreateFunction next = NextCreate();
    if (next == nullptr)
        return EAGAIN;
    if (!s_StacksForNewThreads.load(std::memory_order_acquire))
        return next(thread, attributes, routine, argument);
    auto* record = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
    if (record == nullptr)
        return next(thread, attributes, routine, argument);
    record->routine = routine;
    record->argument = argument;
    const int result = next(thread, attributes, &StartWithAlternateStack, record);
    if (result != 0)
        free(record);
    return result;
}
