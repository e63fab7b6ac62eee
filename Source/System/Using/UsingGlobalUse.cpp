// Named-module registry: the process's global use, the last registration of the core start-up
// and the first handle released at exit.
#include "System/Using/Using.h"

namespace Kestrave {

void Using::RegisterGlobalUse(std::optional<Using>* handle)
{
    if (!handle)
        return;
    handle->emplace("Kestrave::Using::GlobalUse", nullptr);
    AddDependency("Kestrave::Using::GlobalUse", "Kestrave::File");
    AddDependency("Kestrave::Using::GlobalUse", "Kestrave::Memory");
}

} // namespace Kestrave
