// The collector's fifteen path patterns and their POSIX extended form.
#include "CollectorPatterns.h"

namespace CollectorBench {

// Supplies the exclusion and claim patterns as lists built on first use, and rewrites a pattern
// into a form that grep -E accepts. The rewriting is a single pass over the text that tracks
// whether it is inside a bracket expression, because a backslash has a different meaning there.
const std::vector<std::string>& ExclusionPatterns()
{
    static const std::vector<std::string> patterns = {
        ".*Data/config/.*",       ".*/Cache/ADB/.*", ".*/BrowserCache/.*",
        ".*/data/kvst/config/.*", ".*Thumbs.db",     ".*/chat.db"};
    return patterns;
}

// Order matters to a caller that takes the first match: a path ending in Logs/Launcher.log fits
// the sixth pattern and also the broad last one, and should reach the sixth first.
const std::vector<std::string>& ClaimPatterns()
{
    static const std::vector<std::string> patterns = {
        R"re(.*launcher\.db.*)re",
        R"re(.*\.(tfil|torrent)$)re",
        R"re(.*agent\.db.*)re",
        R"re(.*agent/product\.db.*)re",
        R"re(.*Log\/Setup-\d+-\d+\.log$)re",
        R"re(.*(Logs\/Agent.*\.log|Logs\/Downloader\.log|Logs\/Launcher\.log|Log\/Setup.*\.log|Logs\/connection\.log|Logs\/Switcher\.log)$)re",
        R"re(.*\.(dll|exe)$)re",
        R"re(.*\.plist$)re",
        R"re((.*M3Debug.txt)|(.*log.txt)|(.*\.db)|(.*config.*)|(.*\.log$)|(.*[\\\/]Logs[\\\/].*)|(.*config\.rvc.*)|(.*runonce\.rvc.*)|(.*shardlist\.rvc.*)|(.*shardlist\.dtf.*)|(.*\.mfil.*)|(.*\.info.*))re",
    };
    return patterns;
}

std::string ToExtended(const std::string& pattern)
{
    std::string out;
    bool inBracket = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (inBracket) {
            // A backslash is literal inside POSIX brackets: "\\\/" (backslash or slash) becomes
            // "\/".
            if (c == '\\' && i + 1 < pattern.size())
                out += pattern[++i];
            else
                out += c;
            inBracket = c != ']';
            continue;
        }
        if (c == '[') {
            inBracket = true;
            out += c;
            continue;
        }
        // Consuming the escaped character here keeps an escaped bracket from opening a bracket
        // expression. A lone backslash at the end is copied as it is.
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[++i];
            if (next == 'd')
                out += "[0-9]";
            else if (next == 's')
                out += "[[:space:]]";
            else if (next == '/')
                out += '/';
            else {
                // Other escapes keep their backslash, so an escaped dot stays literal:
                // Setup-\d+\.log becomes Setup-[0-9]+\.log.
                out += '\\';
                out += next;
            }
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace CollectorBench
