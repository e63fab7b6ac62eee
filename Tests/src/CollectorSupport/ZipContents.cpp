// Test helper: reading archives back through minizip and the command-line archive tester.
#include "ZipContents.h"

#include <sys/wait.h>

#include <cstdio>

#include <minizip/unzip.h>

namespace TestCollector {

bool ReadZip(const std::string& path, std::vector<ZipEntry>* out)
{
    out->clear();
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr)
        return false;
    bool ok = true;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        char name[4096];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            ok = false;
            break;
        }
        ZipEntry entry;
        entry.name = name;
        entry.year = static_cast<int>(info.tmu_date.tm_year);
        entry.month = static_cast<int>(info.tmu_date.tm_mon) + 1;
        entry.day = static_cast<int>(info.tmu_date.tm_mday);
        entry.hour = static_cast<int>(info.tmu_date.tm_hour);
        entry.minute = static_cast<int>(info.tmu_date.tm_min);
        entry.second = static_cast<int>(info.tmu_date.tm_sec);
        entry.flag = info.flag;
        if (unzOpenCurrentFile(zip) != UNZ_OK) {
            ok = false;
            break;
        }
        char buffer[65536];
        int got;
        while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0)
            entry.data.append(buffer, static_cast<size_t>(got));
        if (got < 0 || unzCloseCurrentFile(zip) != UNZ_OK)
            ok = false;
        out->push_back(std::move(entry));
        if (!ok)
            break;
    }
    unzClose(zip);
    return ok;
}

std::vector<std::string> ZipNames(const std::string& path)
{
    std::vector<ZipEntry> entries;
    ReadZip(path, &entries);
    std::vector<std::string> names;
    for (const ZipEntry& entry : entries)
        names.push_back(entry.name);
    return names;
}

const ZipEntry* FindEntry(const std::vector<ZipEntry>& entries, const std::string& name)
{
    for (const ZipEntry& entry : entries)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string RunCommand(const std::string& command, int* status)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status)
            *status = -1;
        return output;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    const int raw = pclose(pipe);
    if (status)
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

bool UnzipTestsClean(const std::string& path)
{
    int status = -1;
    RunCommand("unzip -tqq " + ShellQuote(path) + " 2>&1", &status);
    return status == 0;
}

} // namespace TestCollector
