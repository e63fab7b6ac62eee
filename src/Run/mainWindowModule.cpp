// The window module's loader: found beside the executable, loaded once and never unloaded.
#include "mainWindowModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mainWindow.h"

namespace {

constexpr char kModuleName[] = "vellicor-window.so";

// The module's path: the folder of the running executable; "" when it cannot be read.
std::string ModulePath(bool reportFailure)
{
    char executable[4096];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) {
        if (reportFailure)
            fprintf(stderr, "vellicor: cannot find the executable's folder: %s\n", strerror(errno));
        return "";
    }
    std::string path(executable, static_cast<size_t>(length));
    path.resize(path.rfind('/') + 1);
    return path + kModuleName;
}

} // namespace

bool RunWindowModule(bool reportFailure, int* status)
{
    const std::string path = ModulePath(reportFailure);
    if (path.empty())
        return false;
    // Global, as GTK was when the executable linked it: its own modules and plug-ins find it.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    using FrontEnd = bool (*)(int*);
    FrontEnd frontEnd = nullptr;
    if (module != nullptr)
        frontEnd = reinterpret_cast<FrontEnd>(dlsym(module, kWindowFrontEndSymbol));
    if (frontEnd == nullptr) {
        if (reportFailure)
            fprintf(stderr, "vellicor: cannot load the window module: %s\n", dlerror());
        return false;
    }
    return frontEnd(status);
}
