// The environment's signs of a display.
#include "Run/DisplayPresence.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace Vellicor {

bool DisplayMayOpen()
{
    // Any of these, even empty, leaves the answer to the display library: it names a display or
    // the backends to try.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "GDK_BACKEND"})
        if (getenv(name) != nullptr)
            return true;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr)
        return false;
    struct stat st;
    return stat((std::string(runtime) + "/wayland-0").c_str(), &st) == 0;
}

} // namespace Vellicor
