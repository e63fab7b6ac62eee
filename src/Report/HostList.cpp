// The network table's host list: the built-in placeholder names (in the reserved ".invalid"
// domain, which resolvers answer without asking any server; the real service names are
// configuration) and the list file that VELLICOR_HOST_LIST names.
#include "Report/HostList.h"

#include <cstdlib>
#include <sstream>

#include "Platform/Posix/WholeIO.h"

namespace Vellicor {
namespace {

struct BuiltInHost
{
    const char* host;
    int group;
};

const BuiltInHost kBuiltInHosts[] = {
    {"us.patch.orvanto.invalid", 1},     {"eu.patch.orvanto.invalid", 1},
    {"kr.patch.orvanto.invalid", 1},     {"tw.patch.orvanto.invalid", 1},
    {"cn.patch.orvanto.invalid", 1},     {"enus.patch.orvanto.invalid", 1},
    {"engb.patch.orvanto.invalid", 1},   {"dede.patch.orvanto.invalid", 1},
    {"frfr.patch.orvanto.invalid", 1},   {"eses.patch.orvanto.invalid", 1},
    {"esmx.patch.orvanto.invalid", 1},   {"itit.patch.orvanto.invalid", 1},
    {"ptbr.patch.orvanto.invalid", 1},   {"ruru.patch.orvanto.invalid", 1},
    {"plpl.patch.orvanto.invalid", 1},   {"kokr.patch.orvanto.invalid", 1},
    {"zhtw.patch.orvanto.invalid", 1},   {"zhcn.patch.orvanto.invalid", 1},
    {"jajp.patch.orvanto.invalid", 1},   {"ptpt.patch.orvanto.invalid", 1},
    {"nlnl.patch.orvanto.invalid", 1},   {"svse.patch.orvanto.invalid", 1},
    {"trtr.patch.orvanto.invalid", 1},   {"cscz.patch.orvanto.invalid", 1},
    {"thth.patch.orvanto.invalid", 1},   {"us.tracker.orvanto.invalid", 2},
    {"eu.tracker.orvanto.invalid", 2},   {"kr.tracker.orvanto.invalid", 2},
    {"tw.tracker.orvanto.invalid", 2},   {"cn.tracker.orvanto.invalid", 2},
    {"beta.tracker.orvanto.invalid", 2}, {"dist.orvanto.invalid", 3},
    {"cdn.orvanto.invalid", 3},          {"us.dist.orvanto.invalid", 3},
    {"eu.dist.orvanto.invalid", 3},      {"kr.dist.orvanto.invalid", 3},
    {"tw.dist.orvanto.invalid", 3},      {"cn.dist.orvanto.invalid", 3},
    {"orvanto.delivery-a.invalid", 3},   {"orvanto.delivery-b.invalid", 3},
    {"orvanto.delivery-c.invalid", 3},   {"orvanto.delivery-d.invalid", 3},
    {"orvanto.delivery-e.invalid", 3},   {"orvanto.delivery-f.invalid", 3},
    {"orvanto.delivery-g.invalid", 3},   {"orvanto.delivery-h.invalid", 3},
    {"go.orvanto.invalid", 4},           {"us.go.orvanto.invalid", 4},
    {"eu.go.orvanto.invalid", 4},        {"kr.go.orvanto.invalid", 4},
    {"tw.go.orvanto.invalid", 4},        {"cn.go.orvanto.invalid", 4},
    {"sea.go.orvanto.invalid", 4},       {"beta.go.orvanto.invalid", 4},
    {"ptr.go.orvanto.invalid", 4},       {"launcher.go.orvanto.invalid", 4},
    {"agent.go.orvanto.invalid", 4},     {"update.go.orvanto.invalid", 4},
    {"news.go.orvanto.invalid", 4},      {"store.go.orvanto.invalid", 4},
    {"support.go.orvanto.invalid", 4},   {"media1.us.orvanto.invalid", 5},
    {"media1.eu.orvanto.invalid", 5},    {"media1.kr.orvanto.invalid", 5},
    {"media1.tw.orvanto.invalid", 5},    {"media1.cn.orvanto.invalid", 5},
    {"media1.sea.orvanto.invalid", 5},   {"media1.latam.orvanto.invalid", 5},
    {"media1.ru.orvanto.invalid", 5},    {"media2.us.orvanto.invalid", 5},
    {"media2.eu.orvanto.invalid", 5},    {"media2.kr.orvanto.invalid", 5},
    {"media2.tw.orvanto.invalid", 5},    {"media2.cn.orvanto.invalid", 5},
    {"media2.sea.orvanto.invalid", 5},   {"media2.latam.orvanto.invalid", 5},
    {"media2.ru.orvanto.invalid", 5},    {"media3.us.orvanto.invalid", 5},
    {"media3.eu.orvanto.invalid", 5},    {"media3.kr.orvanto.invalid", 5},
    {"media3.tw.orvanto.invalid", 5},    {"media3.cn.orvanto.invalid", 5},
    {"media3.sea.orvanto.invalid", 5},   {"media3.latam.orvanto.invalid", 5},
    {"media3.ru.orvanto.invalid", 5},    {"media4.us.orvanto.invalid", 5},
    {"media4.eu.orvanto.invalid", 5},    {"media4.kr.orvanto.invalid", 5},
    {"media4.tw.orvanto.invalid", 5},    {"media4.cn.orvanto.invalid", 5},
    {"media4.sea.orvanto.invalid", 5},   {"media4.latam.orvanto.invalid", 5},
    {"media4.ru.orvanto.invalid", 5},    {"media5.us.orvanto.invalid", 5},
    {"media5.eu.orvanto.invalid", 5},    {"media5.kr.orvanto.invalid", 5},
    {"media5.tw.orvanto.invalid", 5},    {"media5.cn.orvanto.invalid", 5},
    {"media5.sea.orvanto.invalid", 5},   {"media5.latam.orvanto.invalid", 5},
    {"media5.ru.orvanto.invalid", 5},    {"media6.us.orvanto.invalid", 5},
    {"media6.eu.orvanto.invalid", 5},    {"media6.kr.orvanto.invalid", 5},
    {"media6.tw.orvanto.invalid", 5},    {"media6.cn.orvanto.invalid", 5},
    {"media6.sea.orvanto.invalid", 5},   {"media6.latam.orvanto.invalid", 5},
    {"media6.ru.orvanto.invalid", 5},    {"www.eu.orvanto.invalid", 5},
};

} // namespace

std::vector<HostName> BuiltInHostNames()
{
    std::vector<HostName> hosts;
    for (const BuiltInHost& entry : kBuiltInHosts)
        hosts.push_back({entry.host, entry.group});
    return hosts;
}

std::vector<HostName> ParseHostList(const std::string& text)
{
    std::vector<HostName> hosts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string groupText, host, rest;
        if (!(fields >> groupText >> host) || groupText[0] == '#' || (fields >> rest))
            continue;
        char* end = nullptr;
        const long group = std::strtol(groupText.c_str(), &end, 10);
        if (*end != '\0' || group < k_firstHostGroup || group > k_lastHostGroup)
            continue;
        hosts.push_back({host, static_cast<int>(group)});
    }
    return hosts;
}

std::vector<HostName> LoadHostNames(std::vector<std::string>* warnings)
{
    const char* path = std::getenv("VELLICOR_HOST_LIST");
    if (path == nullptr || path[0] == '\0')
        return BuiltInHostNames();
    std::string text;
    std::string reason;
    switch (Platform::Posix::ReadSmallFile(path, k_largestHostListFile, &text, &reason)) {
    case Platform::Posix::SmallFile::Read:
        break;
    case Platform::Posix::SmallFile::Missing:
        return BuiltInHostNames();
    case Platform::Posix::SmallFile::Refused:
        if (warnings)
            warnings->push_back(std::string("host list ") + path + " not read (" + reason +
                                "), the built-in list is used");
        return BuiltInHostNames();
    }
    std::vector<HostName> hosts = ParseHostList(text);
    if (hosts.size() > k_mostListedHosts) {
        if (warnings)
            warnings->push_back("host list " + std::string(path) + " names " +
                                std::to_string(hosts.size()) + " hosts, only the first " +
                                std::to_string(k_mostListedHosts) + " are looked up");
        hosts.resize(k_mostListedHosts);
    }
    return hosts;
}

const char* HostGroupPort(int group)
{
    switch (group) {
    case 1:
        return "1119";
    case 2:
        return "3724";
    default:
        return "80";
    }
}

} // namespace Vellicor
