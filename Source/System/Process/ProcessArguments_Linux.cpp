// Program arguments: the stored argument vector, the "-psn_" filter and the handed-over arguments
// file that a launching process may leave for this bundle.
//
// The handed-over file lives in the user's private temporary folder and is read only when it is a
// regular file owned by the user, so that nobody else can hand arguments to the program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Folders/Folders.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Platform/SystemInfo/TextFiles.h"
#include "System/Debug/Assert.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace {

int32_t s_Argc = 0;
char** s_Argv = nullptr;

bool ReadOwnedFile(const char* path, std::string* out)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              st.st_size > 0 &&
              static_cast<uint64_t>(st.st_size) <= Platform::PropertyList::MAX_FILE_SIZE;
    if (ok) {
        out->assign(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        while (done < out->size()) {
            ssize_t n = read(fd, &(*out)[done], out->size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ok = done == out->size();
    }
    close(fd);
    return ok;
}

} // namespace

namespace System_Process {

void BuildArgumentList(int32_t argc, const char* const* argv, Kestrave::Process::ArgumentList* out)
{
    if (!out)
        return;
    out->arguments.clear();
    out->buffer.clear();
    std::vector<size_t> starts;
    for (int32_t i = 0; argv && i < argc; ++i) {
        const char* a = argv[i];
        if (!a || strncmp(a, "-psn_", 5) == 0)
            continue;
        starts.push_back(out->buffer.size());
        out->buffer.insert(out->buffer.end(), a, a + strlen(a) + 1);
    }
    for (size_t start : starts)
        out->arguments.push_back(out->buffer.data() + start);
}

bool HandedOverArgumentsPath(int32_t pid, char* out, int32_t size)
{
    if (!out || size < 1)
        return false;
    out[0] = '\0';
    char folder[1024];
    if (!Platform::Folders::GetUserTemporaryFolder(folder, sizeof folder))
        return false;
    // The serial number's high word is 0; its low word is the process id.
    int n = Kestrave::String::Format(out, size, "%s/com.kestrave.core.arguments-%08X%08X.plist",
                                     folder, 0u, static_cast<uint32_t>(pid));
    return n > 0 && n < size;
}

} // namespace System_Process

namespace Kestrave::Process {

void SetArguments(void*, int32_t argc, char** argv)
{
    s_Argc = argc;
    s_Argv = argv;
}

void GetArguments(ArgumentList* out)
{
    if (!out)
        return;
    if (s_Argv) {
        System_Process::BuildArgumentList(s_Argc, s_Argv, out);
        return;
    }
    // Never stored: the kernel's copy of the command line.
    std::string line;
    Platform::SystemInfo::ReadTextFile("/proc/self/cmdline", &line);
    std::vector<const char*> argv;
    for (size_t at = 0; at < line.size(); at += strlen(line.c_str() + at) + 1)
        argv.push_back(line.c_str() + at);
    System_Process::BuildArgumentList(static_cast<int32_t>(argv.size()), argv.data(), out);
}

const char* ReadHandedOverArguments()
{
    thread_local std::string s_Answer;
    s_Answer.clear();
    char path[1024];
    std::string bytes;
    Platform::PropertyList::Value dictionary;
    if (!System_Process::HandedOverArgumentsPath(static_cast<int32_t>(getppid()), path,
                                                 sizeof path) ||
        !ReadOwnedFile(path, &bytes) ||
        !Platform::PropertyList::Parse(bytes.data(), bytes.size(), &dictionary))
        return s_Answer.c_str();
    char bundle[4096];
    if (!Platform::Bundle::GetMainBundlePath(bundle, sizeof bundle))
        return s_Answer.c_str();
    const char* found = dictionary.FindString(bundle);
    char resolved[PATH_MAX];
    if (!found && realpath(bundle, resolved))
        found = dictionary.FindString(resolved);
    if (found)
        s_Answer = found;
    return s_Answer.c_str();
}

bool WriteHandedOverArguments(const Platform::PropertyList::Value& dictionary)
{
    char path[1024];
    bool success =
        System_Process::HandedOverArgumentsPath(GetCurrentProcessId(), path, sizeof path) &&
        Platform::PropertyList::WriteFile(path, dictionary, Platform::PropertyList::Format::Xml);
    KESTRAVE_ASSERT(success);
    return success;
}

} // namespace Kestrave::Process
