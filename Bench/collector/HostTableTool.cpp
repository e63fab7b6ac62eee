// Host-table benchmark: the network table of the built-in host list with stand-in look-ups that
// each take 50 ms (address and proxy alike), against one such look-up. Prints the medians of five
// alternating runs and "ratio: X" (whole table / one look-up).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Report/HostList.h"
#include "Report/HtmlReport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLookupTime = std::chrono::milliseconds(50);

std::vector<std::string> SlowAddresses(const std::string&)
{
    std::this_thread::sleep_for(kLookupTime);
    return {"192.0.2.1"};
}

bool SlowProxies(const std::string&, std::vector<std::string>*)
{
    std::this_thread::sleep_for(kLookupTime);
    return false;
}

double Seconds(Clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    const std::vector<Vellicor::HostName> hosts = Vellicor::BuiltInHostNames();
    std::vector<double> tables;
    std::vector<double> singles;
    size_t rows = 0;
    for (int run = 0; run < 5; ++run) {
        Clock::time_point start = Clock::now();
        rows = Vellicor::BuildHostEntries(hosts, SlowAddresses, SlowProxies).size();
        tables.push_back(Seconds(Clock::now() - start));
        start = Clock::now();
        SlowAddresses(hosts.front().host);
        singles.push_back(Seconds(Clock::now() - start));
    }
    const double table = Median(tables);
    const double single = Median(singles);
    std::printf("hosts %zu, rows %zu: table %.1f ms, one look-up %.1f ms\n", hosts.size(), rows,
                table * 1000, single * 1000);
    std::printf("ratio: %.2f\n", table / single);
    return 0;
}
