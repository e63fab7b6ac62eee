// Shared support of the fuzz harnesses (see FuzzSupport.h).
#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "System/Debug/Assert.h"

namespace FuzzSupport {
namespace {

// A failed assertion is a finding: it ends the run at once, with the place, where the fuzzer and
// the replay both see it.
void AbortOnAssertion(const char* expression, const char* message, const char* sourceFile,
                      int32_t line)
{
    fprintf(stderr, "assertion failed: %s (%s) at %s:%d\n", expression ? expression : "",
            message ? message : "", sourceFile ? sourceFile : "?", static_cast<int>(line));
    abort();
}

std::string g_scratch;

void RemoveScratch()
{
    std::error_code ignored;
    if (!g_scratch.empty())
        std::filesystem::remove_all(g_scratch, ignored);
}

} // namespace

void Fail(const char* condition, const char* file, int line)
{
    fprintf(stderr, "fuzz check failed: %s at %s:%d\n", condition, file, line);
    abort();
}

const std::string& ScratchFolder()
{
    if (g_scratch.empty()) {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vellicor-fuzz.XXXXXX";
        if (!mkdtemp(pattern.data())) {
            fprintf(stderr, "cannot make a scratch folder from %s: %s\n", pattern.c_str(),
                    strerror(errno));
            abort();
        }
        g_scratch = pattern;
        atexit(RemoveScratch);
    }
    return g_scratch;
}

std::string WriteScratchFile(const std::string& name, const std::string& bytes)
{
    const std::string path = ScratchFolder() + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (fd < 0 || done != bytes.size() || close(fd) != 0) {
        fprintf(stderr, "cannot write %s: %s\n", path.c_str(), strerror(errno));
        abort();
    }
    return path;
}

} // namespace FuzzSupport

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Kestrave::Debug::SetAssertHandler(FuzzSupport::AbortOnAssertion);
    return 0;
}
