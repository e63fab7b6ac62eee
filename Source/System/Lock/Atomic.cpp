// 64-bit atomic counters with a full barrier.
#include "Kestrave/Lock.h"

namespace Kestrave::Lock {

int64_t AtomicIncrement64(int64_t* value)
{
    return std::atomic_ref<int64_t>(*value).fetch_add(1, std::memory_order_seq_cst) + 1;
}

int64_t AtomicDecrement64(int64_t* value)
{
    return std::atomic_ref<int64_t>(*value).fetch_sub(1, std::memory_order_seq_cst) - 1;
}

} // namespace Kestrave::Lock
