// Recursive mutex: the system mutex with one process-wide recursive attribute, its try-lock and
// the polling try-lock with a time-out.
#include "Kestrave/Lock.h"

#include <errno.h>
#include <unistd.h>

#include "System/Debug/Assert.h"
#include "System/Time/Time.h"

namespace Kestrave::Lock {
namespace {

// Builds recursive mutexes on pthreads: the owning thread may enter again and must leave once for
// each entry. Creating a mutex first passes through CallOnce, so the shared attribute is ready
// before pthread_mutex_init reads it.
Once s_AttributeOnce;
pthread_mutexattr_t s_Attribute;

void MakeRecursiveAttribute(void*)
{
    int result = pthread_mutexattr_init(&s_Attribute);
    KESTRAVE_ASSERT(result == 0);
    result = pthread_mutexattr_settype(&s_Attribute, PTHREAD_MUTEX_RECURSIVE);
    KESTRAVE_ASSERT(result == 0);
}

} // namespace

Mutex::Mutex()
{
    MutexCreate(this);
}

Mutex::~Mutex()
{
    pthread_mutex_destroy(&m_Mutex);
}

void MutexCreate(Mutex* mutex)
{
    CallOnce(&s_AttributeOnce, &MakeRecursiveAttribute, nullptr);
    int result = pthread_mutex_init(&mutex->m_Mutex, &s_Attribute);
    KESTRAVE_ASSERT(result == 0);
}

void MutexEnter(Mutex* mutex)
{
    int result = pthread_mutex_lock(&mutex->m_Mutex);
    KESTRAVE_ASSERT(result == 0);
}

void MutexLeave(Mutex* mutex)
{
    int result = pthread_mutex_unlock(&mutex->m_Mutex);
    KESTRAVE_ASSERT(result == 0);
}

Mutex* MutexTryEnter(Mutex* mutex)
{
    int result = pthread_mutex_trylock(&mutex->m_Mutex);
    if (result == 0)
        return mutex;
    // EBUSY means another thread holds the mutex and is the one failure expected here; the owner's
    // own repeated try succeeds.
    KESTRAVE_ASSERT(result == 0 || result == EBUSY);
    return nullptr;
}

Mutex* MutexTryEnterTimeout(uint32_t milliseconds, Mutex* mutex)
{
    if (milliseconds == 0)
        return MutexTryEnter(mutex);
    uint64_t start = Time::GetTicksMs();
    for (;;) {
        if (MutexTryEnter(mutex))
            return mutex;
        // The elapsed time is a signed 32-bit difference of the millisecond clock.
        int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(Time::GetTicksMs() - start));
        // Comparing in 64 bits keeps a time-out above 2147483647 from turning negative. The
        // elapsed value cannot reach such a time-out, so that wait ends only when the mutex is
        // taken.
        if (static_cast<int64_t>(elapsed) >= static_cast<int64_t>(milliseconds))
            return nullptr;
        usleep(1000);
    }
}

} // namespace Kestrave::Lock
