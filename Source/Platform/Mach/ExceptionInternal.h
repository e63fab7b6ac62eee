// Shared parts of the exception-port stand-in; not part of its interface.
#pragma once

#include <signal.h>
#include <sys/ucontext.h>

#include <atomic>
#include <cstdint>

#include "Platform/Mach/ExceptionPorts.h"

namespace Platform::Mach::System_Mach {

// One port registration of an exception type.
struct Registration
{
    ExceptionPort port;
    uint32_t behavior;
    int32_t flavor;
};

// The registration for the exception type on the thread, else on the task; false when neither
// has a port.
bool FindRegistration(uint32_t thread, int32_t exception, Registration* out);

// The descriptors of a port's queue: senders write request numbers, servers read them; -1 for a
// port that does not exist.
int PortWriteDescriptor(ExceptionPort port);
int PortReadDescriptor(ExceptionPort port);

// Hands a request to its port and waits for the answer (RaiseException without the code cut).
kern_return_t SendRequest(const ExceptionRequest& request);

// Records that the thread stands in an exception with this machine context; answers the record's
// number, -1 when the table is full.
int32_t OpenFaultRecord(uint32_t thread, const ucontext_t* context);
// Ends the exception of the record (-1 is ignored).
void CloseFaultRecord(int32_t record);

// Installs the layer's actions of the four fault signals, once.
void InstallFaultActions();

} // namespace Platform::Mach::System_Mach
