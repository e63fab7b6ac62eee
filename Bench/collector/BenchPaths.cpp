// Path generator: launcher, game and support folders with the files found in them.
#include "BenchPaths.h"

#include <cstdint>

namespace CollectorBench {

// Builds each path by drawing a root, a folder, sometimes a numbered subfolder, and a file name
// from fixed tables. The draws come from one generator with a constant start value, so the result
// depends on the count alone, and a shorter list is a prefix of a longer one. Adding a table entry
// or reordering the draws changes the generated paths. Paths are drawn independently and may
// repeat.
std::vector<std::string> GeneratePaths(size_t count)
{
    static const char* const roots[] = {
        "/Users/Shared/Orvanto",
        "/Applications/Astravex II",
        "/Applications/Varnhold Realms",
        "/Applications/Morthane III",
        "/home/player/.local/share/Orvanto",
        "/home/player/.local/share/Kestrave",
        "/home/player/.local/share/Kestrave/System Survey",
        "/home/player/.local/state/Unity",
    };
    static const char* const folders[] = {
        "",
        "/Logs",
        "/Log",
        "/Data/config",
        "/Cache/ADB",
        "/BrowserCache",
        "/Data/data",
        "/Interface/AddOns",
        "/RVC",
        "/agent",
        "/Contents",
        "/Contents/MacOS",
        "/Utils",
        "/data/kvst/config",
        "/Errors",
        "/Screenshots",
        "/Data/indices",
        "/Astravex II.app/Contents",
    };
    static const char* const files[] = {
        "Agent-20240314T101112.log",
        "Downloader.log",
        "Launcher.log",
        "Setup-1234-5678.log",
        "Setup.log",
        "connection.log",
        "Switcher.log",
        "agent.db",
        "product.db",
        "launcher.db",
        "Thumbs.db",
        "chat.db",
        "Info.plist",
        "Game.exe",
        "Helper.dll",
        "config.rvc",
        "runonce.rvc",
        "shardlist.dtf",
        "data.mfil",
        ".build.info",
        "M3Debug.txt",
        "log.txt",
        "Game.tfil",
        "texture.blp",
        "readme.txt",
        "0000001.idx",
        "Config.wtf",
        "Player.log",
        "WTF.txt",
        "screenshot.jpg",
        "crash.dmp",
        "game.torrent",
    };
    std::vector<std::string> paths;
    paths.reserve(count);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state](size_t n) {
        // A linear congruential step that relies on unsigned 64-bit wrap-around. The low bits of
        // such a generator repeat after short periods, so the top 31 bits are used for the
        // remainder.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>((state >> 33) % n);
    };
    for (size_t i = 0; i < count; ++i) {
        std::string path = roots[next(sizeof(roots) / sizeof(roots[0]))];
        path += folders[next(sizeof(folders) / sizeof(folders[0]))];
        // About one path in three gets a subfolder, /sub0 to /sub49. The second draw happens only
        // then, so this choice also shifts the draws that follow.
        if (next(3) == 0)
            path += "/sub" + std::to_string(next(50));
        path += '/';
        path += files[next(sizeof(files) / sizeof(files[0]))];
        paths.push_back(std::move(path));
    }
    return paths;
}

} // namespace CollectorBench
