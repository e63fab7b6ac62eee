// The archive library's start-up: before main it makes the library's per-thread value for the
// starting thread and registers the module "Kestrave::Tesral" (with its dependencies on
// "Kestrave::Memory", "Kestrave::File", "Kestrave::ThreadLocalStorage" and
// "System_Tesral::IOStackManager"); at normal exit it releases the handle, and the registry shuts
// the library down before the modules it depends on.
//
// The object follows the core's start-up object (it is made after it and destroyed before it).
// Like the core's, the file is not archived with its library: the build adds it to every
// executable that links the archive library, since nothing references it.
#include <optional>

#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/Tesral/ThreadValues.h"
#include "System/Using/Using.h"

namespace {

class TesralStartup
{
public:
    TesralStartup()
    {
        System_Tesral::CreateThreadValues();
        Kestrave::Tesral::RegisterUsing(&m_Tesral);
    }
    ~TesralStartup() { m_Tesral.reset(); }
    TesralStartup(const TesralStartup&) = delete;
    TesralStartup& operator=(const TesralStartup&) = delete;

private:
    std::optional<Kestrave::Using> m_Tesral;
};

// Right after the core's start-up object (priority 101).
__attribute__((init_priority(102))) TesralStartup s_TesralStartup;

} // namespace
