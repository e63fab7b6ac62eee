// Helper program of the property-list memory tests: parses the file named by its first argument
// with the property-list layer and prints whether it parsed, the resident memory it took and the
// reason of a refusal:
//   parsed=<0|1> before_kib=<kibibytes> peak_kib=<kibibytes>
//   reason=<newest error text>
// before_kib is the resident memory just before the parse (the file already read), peak_kib the
// highest from then on. A parse whose resident memory grows by more than 1 GiB is ended at once
// with status 3, so that a list that expands without bound fails its test instead of taking the
// machine's memory.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/PropertyList/PropertyList.h"
#include "ResidentMemory.h"
#include "System/Debug/ErrorStack.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::ifstream file(argv[1], std::ios::binary | std::ios::ate);
    std::string bytes(size_t(file.tellg()), '\0');
    file.seekg(0).read(bytes.data(), std::streamsize(bytes.size()));
    ResidentMemory::ResetPeak();
    const long before = ResidentMemory::StatusKib("VmRSS");
    std::thread([before] {
        constexpr long k_LimitKib = 1024 * 1024;
        while (ResidentMemory::StatusKib("VmRSS") - before < k_LimitKib)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fprintf(stderr, "resident memory grew by more than 1 GiB\n");
        _exit(3);
    }).detach();
    Platform::PropertyList::Value value;
    const bool parsed = Platform::PropertyList::Parse(bytes.data(), bytes.size(), &value);
    const long peak = ResidentMemory::StatusKib("VmHWM");
    const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
    printf("parsed=%d before_kib=%ld peak_kib=%ld\nreason=%s\n", parsed ? 1 : 0, before, peak,
           top && top->text ? top->text : "");
    fflush(stdout);
    _exit(0);
}
