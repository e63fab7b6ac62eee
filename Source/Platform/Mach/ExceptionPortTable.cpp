// Exception ports and their registrations.
//
// A port is a pipe: a sender writes the number of its request slot, a server reads it (writes and
// reads of four bytes are whole on a pipe, so several servers can read one port). Registrations
// are kept per exception type, for the task and for each thread that has its own, each packed
// into one atomic word so that a faulting thread reads it whole without a lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Platform/Mach/ExceptionInternal.h"

namespace Platform::Mach {

namespace {

// Turns port names into pipe descriptors and exception types into registrations, on fixed tables
// reached only through atomic operations. A slot of the port table is reserved, given its pipe and
// then published as live; only live ports are found by name or accepted for a registration. The
// setters check their input, have the signal actions installed and then store one packed word per
// type in the mask. A lookup tries the thread's own word first and then the task's, so the tables
// need no lock when a faulting thread reads them.
constexpr uint32_t k_PortCount = 32;
constexpr uint32_t k_ThreadEntryCount = 64;
// Exception types 1 to 3 have registrations; index 0 is unused.
constexpr int32_t k_LastType = EXC_ARITHMETIC;

// A slot goes from free to opening to live, or back to free when its pipe cannot be made. The
// middle state keeps other allocators off the slot while lookups still treat it as unknown.
enum : uint32_t
{
    k_PortFree = 0,
    k_PortOpening = 1,
    k_PortLive = 2,
};

// The two descriptors are plain ints: they are written only while the state is opening and read
// only after it has been seen live.
struct PortRecord
{
    std::atomic<uint32_t> state;
    int readDescriptor;
    int writeDescriptor;
};

PortRecord s_Ports[k_PortCount];

// A registration in one word: the port in bits 0-31, the flavour in bits 32-47, the behaviour's
// kind in bits 48-55 and its MACH_EXCEPTION_CODES flag in bit 56. 0 is no registration.
uint64_t Pack(ExceptionPort port, uint32_t behavior, int32_t flavor)
{
    if (port == MACH_PORT_NULL) {
        return 0;
    }
    // MACH_EXCEPTION_CODES lies above the low eight bits, so it is cut off here and kept as its
    // own bit. Port 3 with behaviour 1 plus that flag and flavour 5 gives 0x0101000500000003.
    const uint64_t kind = behavior & 0xFF;
    const uint64_t codes = (behavior & MACH_EXCEPTION_CODES) != 0 ? 1 : 0;
    return uint64_t{port} | (uint64_t{static_cast<uint16_t>(flavor)} << 32) | (kind << 48) |
           (codes << 56);
}

System_Mach::Registration Unpack(uint64_t word)
{
    System_Mach::Registration result;
    result.port = static_cast<ExceptionPort>(word & 0xFFFFFFFFu);
    // The cast through int16_t restores the sign: a flavour of -1 is stored as 0xFFFF and comes
    // back as -1. Only flavours that fit in 16 bits survive the round trip.
    result.flavor = static_cast<int16_t>((word >> 32) & 0xFFFF);
    result.behavior = static_cast<uint32_t>((word >> 48) & 0xFF);
    if (((word >> 56) & 1) != 0) {
        result.behavior |= MACH_EXCEPTION_CODES;
    }
    return result;
}

std::atomic<uint64_t> s_TaskPorts[k_LastType + 1];

// The thread id claims the entry, with 0 for a free one. A zero word means that the thread has no
// port of its own for that type.
struct ThreadEntry
{
    std::atomic<uint32_t> thread;
    std::atomic<uint64_t> ports[k_LastType + 1];
};

ThreadEntry s_ThreadEntries[k_ThreadEntryCount];

PortRecord* FindPort(ExceptionPort port)
{
    // Names are the slot index plus one, which leaves 0 for MACH_PORT_NULL: name 1 is slot 0 and
    // name 32 is the last slot.
    if (port == MACH_PORT_NULL || port > k_PortCount) {
        return nullptr;
    }
    PortRecord* record = &s_Ports[port - 1];
    // The acquire pairs with the release that publishes the port, so a caller that gets the record
    // also sees both descriptors.
    return record->state.load(std::memory_order_acquire) == k_PortLive ? record : nullptr;
}

kern_return_t CheckRegistration(uint32_t mask, ExceptionPort port, uint32_t behavior)
{
    if (mask == 0 || (mask & ~EXC_MASK_FAULTS) != 0) {
        return KERN_INVALID_ARGUMENT;
    }
    // A removal skips these checks, so its behaviour may hold any value.
    if (port != MACH_PORT_NULL) {
        if ((behavior & ~MACH_EXCEPTION_CODES) != EXCEPTION_DEFAULT) {
            return KERN_INVALID_ARGUMENT;
        }
        if (FindPort(port) == nullptr) {
            return KERN_INVALID_NAME;
        }
    }
    return KERN_SUCCESS;
}

ThreadEntry* FindThreadEntry(uint32_t thread)
{
    for (ThreadEntry& entry : s_ThreadEntries) {
        if (entry.thread.load(std::memory_order_acquire) == thread) {
            return &entry;
        }
    }
    return nullptr;
}

ThreadEntry* ClaimThreadEntry(uint32_t thread)
{
    for (ThreadEntry& entry : s_ThreadEntries) {
        uint32_t expected = 0;
        // The plain load passes over taken entries cheaply; the exchange decides when two threads
        // go for the same free one, and the loser moves on to the next entry.
        if (entry.thread.load(std::memory_order_relaxed) == 0 &&
            entry.thread.compare_exchange_strong(expected, thread, std::memory_order_acq_rel)) {
            for (std::atomic<uint64_t>& word : entry.ports) {
                word.store(0, std::memory_order_relaxed);
            }
            return &entry;
        }
    }
    return nullptr;
}

bool IsLiveThread(uint32_t thread)
{
    // Signal 0 delivers nothing and only tests that the id exists, and the process id limits the
    // test to this process's own threads.
    return thread != 0 && syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), 0) == 0;
}

} // namespace

namespace System_Mach {

bool FindRegistration(uint32_t thread, int32_t exception, Registration* out)
{
    if (exception < 1 || exception > k_LastType) {
        return false;
    }
    // Precedence is settled per type: a thread with a port for type 1 alone still uses the task's
    // port for types 2 and 3.
    if (ThreadEntry* entry = FindThreadEntry(thread)) {
        const uint64_t word = entry->ports[exception].load(std::memory_order_acquire);
        if (word != 0) {
            *out = Unpack(word);
            return true;
        }
    }
    const uint64_t word = s_TaskPorts[exception].load(std::memory_order_acquire);
    if (word == 0) {
        return false;
    }
    *out = Unpack(word);
    return true;
}

int PortWriteDescriptor(ExceptionPort port)
{
    PortRecord* record = FindPort(port);
    return record != nullptr ? record->writeDescriptor : -1;
}

int PortReadDescriptor(ExceptionPort port)
{
    PortRecord* record = FindPort(port);
    return record != nullptr ? record->readDescriptor : -1;
}

} // namespace System_Mach

kern_return_t AllocateExceptionPort(ExceptionPort* port)
{
    if (port == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    *port = MACH_PORT_NULL;
    for (uint32_t i = 0; i < k_PortCount; ++i) {
        uint32_t expected = k_PortFree;
        if (!s_Ports[i].state.compare_exchange_strong(expected, k_PortOpening,
                                                      std::memory_order_acq_rel)) {
            continue;
        }
        int descriptors[2];
        if (pipe2(descriptors, O_CLOEXEC) != 0) {
            // The slot goes back before the error is returned, or it would stay in the opening
            // state and be lost to later calls.
            s_Ports[i].state.store(k_PortFree, std::memory_order_release);
            return KERN_RESOURCE_SHORTAGE;
        }
        s_Ports[i].readDescriptor = descriptors[0];
        s_Ports[i].writeDescriptor = descriptors[1];
        // This store must come last, since from here on other threads may find the port and use
        // its descriptors.
        s_Ports[i].state.store(k_PortLive, std::memory_order_release);
        *port = i + 1;
        return KERN_SUCCESS;
    }
    return KERN_RESOURCE_SHORTAGE;
}

kern_return_t SetTaskExceptionPorts(uint32_t mask, ExceptionPort port, uint32_t behavior,
                                    int32_t flavor)
{
    const kern_return_t checked = CheckRegistration(mask, port, behavior);
    if (checked != KERN_SUCCESS) {
        return checked;
    }
    // The actions go in before the words are stored, so a registration is not visible while its
    // faults would still bypass the layer's handler.
    System_Mach::InstallFaultActions();
    const uint64_t word = Pack(port, behavior, flavor);
    for (int32_t type = 1; type <= k_LastType; ++type) {
        if ((mask & (1u << type)) != 0) {
            s_TaskPorts[type].store(word, std::memory_order_release);
        }
    }
    return KERN_SUCCESS;
}

kern_return_t SetThreadExceptionPorts(uint32_t thread, uint32_t mask, ExceptionPort port,
                                      uint32_t behavior, int32_t flavor)
{
    if (!IsLiveThread(thread)) {
        return KERN_INVALID_ARGUMENT;
    }
    const kern_return_t checked = CheckRegistration(mask, port, behavior);
    if (checked != KERN_SUCCESS) {
        return checked;
    }
    ThreadEntry* entry = FindThreadEntry(thread);
    if (entry == nullptr) {
        // With no entry there is nothing to remove, so the call succeeds without using up a place
        // in the table.
        if (port == MACH_PORT_NULL) {
            return KERN_SUCCESS;
        }
        entry = ClaimThreadEntry(thread);
        if (entry == nullptr) {
            return KERN_RESOURCE_SHORTAGE;
        }
    }
    System_Mach::InstallFaultActions();
    const uint64_t word = Pack(port, behavior, flavor);
    for (int32_t type = 1; type <= k_LastType; ++type) {
        if ((mask & (1u << type)) != 0) {
            entry->ports[type].store(word, std::memory_order_release);
        }
    }
    return KERN_SUCCESS;
}

kern_return_t GetTaskExceptionPorts(uint32_t mask, uint32_t* masks, uint32_t* count,
                                    ExceptionPort* ports, uint32_t* behaviors, int32_t* flavors)
{
    if (count == nullptr || masks == nullptr || ports == nullptr || behaviors == nullptr ||
        flavors == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    if ((mask & ~EXC_MASK_FAULTS) != 0) {
        *count = 0;
        return KERN_INVALID_ARGUMENT;
    }
    const uint32_t room = *count;
    uint32_t used = 0;
    uint64_t words[k_LastType + 1];
    for (int32_t type = 1; type <= k_LastType; ++type) {
        // Each word is read once into a local copy, so a registration changed meanwhile cannot
        // differ between the comparison and the unpacking below. The types are still read one
        // after another, not as one snapshot.
        words[type] = (mask & (1u << type)) != 0 ? s_TaskPorts[type].load() : 0;
    }
    for (int32_t type = 1; type <= k_LastType; ++type) {
        if (words[type] == 0) {
            continue;
        }
        bool joined = false;
        for (uint32_t i = 0; i < used; ++i) {
            // Packing an entry already written gives back its word, so one comparison covers port,
            // behaviour and flavour.
            if (Pack(ports[i], behaviors[i], flavors[i]) == words[type]) {
                masks[i] |= 1u << type;
                joined = true;
                break;
            }
        }
        // A full array drops further registrations without an error, yet later types can still
        // join. With room 1, types 1 and 3 alike and type 2 different, the result is one entry
        // with mask 2 | 8 = 10.
        if (joined || used == room) {
            continue;
        }
        const System_Mach::Registration registration = Unpack(words[type]);
        masks[used] = 1u << type;
        ports[used] = registration.port;
        behaviors[used] = registration.behavior;
        flavors[used] = registration.flavor;
        ++used;
    }
    *count = used;
    return KERN_SUCCESS;
}

} // namespace Platform::Mach
