// Test fixture generator: the layout's paths and the file makers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "FixtureTree.h"

namespace Fixture {

Layout::Layout(const std::string& absoluteDir)
    : dir(absoluteDir), home(absoluteDir + "/home"), root(absoluteDir + "/root"),
      install(absoluteDir + "/install"), hostList(absoluteDir + "/hosts")
{}

void MakeFolder(const std::string& path)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error || !std::filesystem::is_directory(path))
        throw std::runtime_error("cannot make the folder " + path);
}

void WriteFile(const std::string& path, const std::string& content)
{
    MakeFolder(std::filesystem::path(path).parent_path().string());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file.good())
        throw std::runtime_error("cannot write " + path);
}

void MakeLink(const std::string& path, const std::string& target)
{
    MakeFolder(std::filesystem::path(path).parent_path().string());
    unlink(path.c_str());
    if (symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot link " + path + ": " + strerror(errno));
}

std::vector<std::string> EnvironmentLines(const Layout& layout)
{
    return {
        "HOME=" + layout.home,
        "XDG_CONFIG_HOME=" + layout.home + "/.config",
        "XDG_DATA_HOME=" + layout.home + "/.local/share",
        "XDG_STATE_HOME=" + layout.home + "/.local/state",
        "XDG_CACHE_HOME=" + layout.home + "/.cache",
        "VELLICOR_SYSTEM_ROOT=" + layout.root,
        "VELLICOR_HOST_LIST=" + layout.hostList,
        "VELLICOR_PUBLIC_KEY=" + PublicKeyPath(layout),
        "TZ=UTC",
    };
}

} // namespace Fixture
