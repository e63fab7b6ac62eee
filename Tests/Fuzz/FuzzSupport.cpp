// Shared support of the fuzz harnesses (see FuzzSupport.h).
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>

#include "Support/TempFolder.h"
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

// The scratch folder: made on first use, removed with everything in it at exit.
const TestSupport::TempFolder& Scratch()
{
    static const TestSupport::TempFolder folder;
    return folder;
}

} // namespace

void Fail(const char* condition, const char* file, int line)
{
    fprintf(stderr, "fuzz check failed: %s at %s:%d\n", condition, file, line);
    abort();
}

const std::string& ScratchFolder()
{
    return Scratch().Root();
}

std::string WriteScratchFile(const std::string& name, const std::string& bytes)
{
    return Scratch().File(name, bytes);
}

} // namespace FuzzSupport

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Kestrave::Debug::SetAssertHandler(FuzzSupport::AbortOnAssertion);
    return 0;
}
